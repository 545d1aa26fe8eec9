#pragma once
// Decodes what the receiver delivers with the decoders a stream session would
// pick, and prints one line per picture or audio block with a digest of its
// visible content, so two runs (or a file and the stream) can be compared.

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "tools/common/wav_writer.h"
#include "tools/common/y4m_writer.h"
#include "tools/probe/event_printer.h"
#include "webcam/decoders/decoder_interfaces.h"

namespace probe {

struct DecodeSettings {
    bool enabled = false;
    std::string y4m_path;  // empty: pictures are not saved
    std::string wav_path;  // empty: audio is not saved
};

class DecodeProbe : public IVideoDecoderObserver, public IAudioDecoderObserver {
public:
    // Throws std::runtime_error when an output file cannot be created.
    DecodeProbe(EventPrinter& printer, const DecodeSettings& settings);
    ~DecodeProbe() override;

    DecodeProbe(const DecodeProbe&) = delete;
    DecodeProbe& operator=(const DecodeProbe&) = delete;

    // The receiver's connect report: fresh decoders for the announced stream.
    void Start(const std::string& format, uint32_t fps_num, uint32_t fps_den);
    void DecodeVideo(const std::shared_ptr<IEncodedFrame>& frame);
    void DecodeAudio(const std::shared_ptr<IEncodedFrame>& frame);
    // Ends the decoders' threads; nothing is decoded after. Not from a
    // decoder callback.
    void Stop();

    // The visible picture as I420 (Y rows, U rows, V rows, no padding);
    // empty for a layout without separable chroma.
    static QByteArray ToI420(const IDecodedVideoFramePlanar& picture, uint32_t width,
                             uint32_t height, PlanarFormat format);

    void videoDecoderOnStarted(uint32_t width, uint32_t height, uint32_t latency,
                               PlanarFormat format) override;
    void videoDecoderDidDecodeVideoFrame(std::shared_ptr<IDecodedVideoFramePlanar>&& frame,
                                         const std::array<uint64_t, 2>& backlog) override;
    void videoDecoderDidDropVideoFrame() override;
    void videoDecoderFailed() override;
    void audioDecoderOnStarted() override;
    void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame) override;
    void audioDecoderFailed(int64_t code) override;

private:
    void CloseWav();

    EventPrinter& printer_;

    // Picture state, touched from the video decoder's thread (a restarted
    // decoder is another thread, hence the lock).
    std::mutex video_mutex_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    PlanarFormat format_ = PlanarFormat::kPlanar420;
    std::unique_ptr<tools_common::Y4mWriter> y4m_;

    std::mutex audio_mutex_;
    std::unique_ptr<tools_common::WavWriter> wav_;

    // Held while a decoder is created, fed or destroyed: the receiver's
    // thread feeds while the owner may be stopping.
    std::mutex decoders_mutex_;
    bool stopped_ = false;
    std::unique_ptr<IVideoDecoder> video_;
    std::unique_ptr<IAudioDecoder> audio_;
};

}  // namespace probe

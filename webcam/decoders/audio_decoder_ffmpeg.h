#pragma once
// Turns the camera's raw AAC-LC frames (48 kHz stereo) into blocks the
// virtual microphone takes: interleaved signed 16-bit stereo at 48,000 Hz.
// Decode only queues; a thread of the decoder's own decodes and resamples.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "webcam/base/thread_annotations.h"
#include "webcam/decoders/decoder_interfaces.h"
#include "webcam/decoders/ffmpeg_handles.h"

class AudioDecoderFFmpeg : public IAudioDecoder {
public:
    // Throws std::runtime_error ("AudioDecoderFFmpeg: invalid codec", "...
    // invalid context", "... avcodec_parameters_to_context Fail", "...
    // avcodec_open2 Fail", "... invalid frame"); on success the decoding
    // thread runs.
    AudioDecoderFFmpeg(IAudioDecoderObserver* observer, const std::string& log_prefix,
                       const std::string& class_word);
    // Stops the thread; frames still queued are dropped undecoded. Must not
    // be called from an observer callback.
    ~AudioDecoderFFmpeg() override;

    AudioDecoderFFmpeg(const AudioDecoderFFmpeg&) = delete;
    AudioDecoderFFmpeg& operator=(const AudioDecoderFFmpeg&) = delete;

    void Decode(const std::shared_ptr<IEncodedFrame>& frame) override;

private:
    struct ThreadState;

    void ThreadFunction();
    void DecodeFrame(ThreadState& state, const IEncodedFrame& frame);
    void DeliverBlock(ThreadState& state, uint64_t timestamp, int64_t receive_time_ns);

    const AVCodec* codec_ = nullptr;
    // Used by the decoding thread alone once it runs.
    ffmpeg::CodecContextPtr context_;
    ffmpeg::FramePtr frame_;  // reused for every decode

    transport::Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::shared_ptr<IEncodedFrame>> queue_ ORVO_GUARDED_BY(mutex_);
    // Written under mutex_; the thread also reads it between the frames of a
    // batch, so destruction does not wait for a long batch to finish.
    std::atomic<bool> running_{true};

    std::thread thread_;
};

#pragma once
// Real media for the simulated camera: a moving test picture encoded with
// libx264 or libx265 and a tone encoded as AAC-LC, both made on demand as the
// sender asks for them, so the stream never runs out and costs no disk.
//
// Video: one Annex-B access unit per picture, 30000/1001 fps, no B-frames and
// no look-ahead (a picture in, its access unit out), parameter sets repeated
// in front of every key frame so a receiver can join at any key frame.
// Audio: raw AAC-LC frames (no ADTS header) of 1024 samples, 48 kHz stereo,
// matching the sender's default audio_samples_per_frame and sample rate.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tools/camera-sim/mvtp/av_owners.h"
#include "tools/camera-sim/mvtp/frame_source.h"

namespace camera_sim {

struct EncodedSourceOptions {
    VideoCodec codec = VideoCodec::kH264;
    int width = 1280;  // even, at least 16
    int height = 720;  // even, at least 16
    uint32_t bitrate_kbps = 4000;
    uint32_t key_interval = 30;  // frame 0 and every key_interval-th frame; at least 1
    bool audio = true;
    double tone_hz = 1000;
    // Where the tone starts (radians): a restarted encoder continues the
    // tone of the one it replaces, so the camera's sound never jumps.
    double start_tone_phase = 0;
    uint32_t audio_bitrate_kbps = 128;
};

// The encoded source's fixed rates; the sender's connect reply must announce
// the same (they are its defaults).
constexpr int kEncodedFrameRateNum = 30000;
constexpr int kEncodedFrameRateDen = 1001;
constexpr int kEncodedSampleRate = 48000;
constexpr int kEncodedChannels = 2;
constexpr int kAacSamplesPerFrame = 1024;

class EncodedFrameSource : public IFrameSource {
public:
    // Throws std::runtime_error when the options are out of range or an
    // encoder is missing or refuses them.
    explicit EncodedFrameSource(const EncodedSourceOptions& options);
    ~EncodedFrameSource() override;

    // Frames come out in call order; `index` places key frames and moves the
    // picture. False (with error() set) only when an encoder fails.
    bool NextVideo(uint64_t index, SourceFrame* out) override;
    // False when audio is off, or (with error() set) when the encoder fails.
    bool NextAudio(uint64_t index, SourceFrame* out) override;

    // The AAC encoder's AudioSpecificConfig, what a decoder of the raw frames
    // needs; empty when audio is off.
    const std::vector<uint8_t>& audio_specific_config() const { return audio_config_; }
    const std::string& error() const { return error_; }
    // The tone's phase after the last sample encoded.
    double tonePhase() const { return tone_phase_; }

private:
    void OpenVideo();
    void OpenAudio();
    void DrawPicture(uint64_t index);
    bool Drain(AVCodecContext* context, std::deque<SourceFrame>* queue);

    EncodedSourceOptions options_;
    av::CodecContextPtr video_;
    av::FramePtr picture_;
    av::CodecContextPtr audio_;
    av::FramePtr samples_;
    av::PacketPtr packet_;
    std::deque<SourceFrame> video_queue_;
    std::deque<SourceFrame> audio_queue_;
    int64_t pictures_sent_ = 0;
    int64_t samples_sent_ = 0;
    double tone_phase_ = 0;
    std::vector<uint8_t> audio_config_;
    std::string error_;
};

// For the simulator's main: the source, or null with *error set.
std::unique_ptr<IFrameSource> MakeEncodedSource(const EncodedSourceOptions& options,
                                                std::string* error);

}  // namespace camera_sim

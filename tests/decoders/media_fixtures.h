#pragma once
// Small media streams made on the spot with libavcodec's own encoders, a
// plain libavcodec decode of them to compare against, and observers that
// record what a decoder delivers. Shared by the decoder tests and the
// decoder benchmark, so nothing here depends on the test framework.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webcam/base/media_frames.h"
#include "webcam/decoders/decoder_interfaces.h"

namespace orvo_test {

using AccessUnits = std::vector<ByteBuffer>;

enum class VideoCodec { kH264, kH265 };

struct VideoStreamOptions {
    VideoCodec codec = VideoCodec::kH264;
    int width = 64;
    int height = 48;
    int frames = 12;
    // 0: the encoder's default quality. Otherwise a constant bit rate.
    int64_t bit_rate = 0;
    // Frames between key frames.
    int gop = 250;
    // Picture content: 0 smooth gradients (tiny frames), 1 moving noise
    // (frames of realistic size).
    int texture = 0;
};

// One Annex-B access unit per picture, parameter sets in-band before the
// first key frame, no reordering (as the camera sends). Throws
// std::runtime_error when the encoder is missing.
AccessUnits EncodeVideo(const VideoStreamOptions& options);

// The same access unit with every start code replaced by a 4-byte
// big-endian length.
ByteBuffer ToLengthPrefixed(const ByteBuffer& annex_b);

// One decoded picture, planes copied row by row without padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::array<ByteBuffer, 3> planes;  // Y (w x h), U and V (w/2 x h/2)
};

// A plain libavcodec decode: send each unit, receive every picture, then drain.
std::vector<Picture> DecodeReference(VideoCodec codec, const AccessUnits& units);

// Copies a decoder's 4:2:0 planar picture of the announced size.
Picture CopyPlanar420(const IDecodedVideoFramePlanar& frame, int width, int height);

struct AacStream {
    AccessUnits frames;  // raw AAC frames, no ADTS headers
    ByteBuffer config;   // the encoder's AudioSpecificConfig
};

// AAC-LC at 48 kHz stereo from the native encoder (a sine per channel).
AacStream EncodeAac(int frames);

// A plain decode of the same frames (configured with the encoder's own
// AudioSpecificConfig) into interleaved signed 16-bit stereo at 48 kHz, one
// byte block per decoded AAC frame.
std::vector<ByteBuffer> DecodeAacReference(const AacStream& stream);

std::shared_ptr<CEncodedFrame> MakeFrame(const ByteBuffer& bytes, uint64_t timestamp,
                                         int64_t receive_time_ns = 0);

// Records every call of a video decoder; waits with a deadline.
class RecordingVideoObserver : public IVideoDecoderObserver {
public:
    struct Started {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t latency = 0;
        PlanarFormat format = PlanarFormat::kPacked;
        size_t pictures_before = 0;  // pictures already delivered at the call
    };
    struct Delivered {
        std::shared_ptr<IDecodedVideoFramePlanar> frame;
        std::array<uint64_t, 2> backlog{};
    };

    void videoDecoderOnStarted(uint32_t width, uint32_t height, uint32_t latency,
                               PlanarFormat format) override;
    void videoDecoderDidDecodeVideoFrame(std::shared_ptr<IDecodedVideoFramePlanar>&& frame,
                                         const std::array<uint64_t, 2>& backlog) override;
    void videoDecoderDidDropVideoFrame() override;
    void videoDecoderFailed() override;

    // Runs inside every picture callback, after the picture is recorded (to
    // block the decoding thread or to throw).
    void SetOnPicture(std::function<void(size_t count)> hook);

    bool WaitForPictures(size_t count, std::chrono::milliseconds timeout);
    std::vector<Started> started() const;
    std::vector<Delivered> pictures() const;
    int drops() const;
    int failures() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Started> started_;            // guarded by mutex_
    std::vector<Delivered> pictures_;         // guarded by mutex_
    int drops_ = 0;                           // guarded by mutex_
    int failures_ = 0;                        // guarded by mutex_
    std::function<void(size_t)> on_picture_;  // set before decoding starts
};

class RecordingAudioObserver : public IAudioDecoderObserver {
public:
    void audioDecoderOnStarted() override;
    void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame) override;
    void audioDecoderFailed(int64_t code) override;

    void SetOnBlock(std::function<void(size_t count)> hook);

    bool WaitForBlocks(size_t count, std::chrono::milliseconds timeout);
    std::vector<std::shared_ptr<CDecodedAudioFrame>> blocks() const;
    int other_calls() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<CDecodedAudioFrame>> blocks_;  // guarded by mutex_
    int other_calls_ = 0;                                      // guarded by mutex_
    std::function<void(size_t)> on_block_;
};

}  // namespace orvo_test

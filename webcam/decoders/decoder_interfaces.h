#pragma once
// Contracts between the stream session and its decoders. A decoder queues
// what Decode hands it and works on its own thread; every observer callback
// arrives on that thread, never on the GUI thread, and none after the
// decoder's destructor has returned.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "webcam/base/log_entity.h"
#include "webcam/base/media_frames.h"

class IVideoDecoderObserver {
public:
    virtual ~IVideoDecoderObserver() = default;
    // Once, before the first picture, when the picture size is known.
    virtual void videoDecoderOnStarted(uint32_t width, uint32_t height, uint32_t latency,
                                       PlanarFormat format) = 0;
    // Once per decoded picture. `backlog` sums to the decoder's queue: the
    // software decoder puts its queued encoded frames in [0] and 0 in [1].
    virtual void videoDecoderDidDecodeVideoFrame(std::shared_ptr<IDecodedVideoFramePlanar>&& frame,
                                                 const std::array<uint64_t, 2>& backlog) = 0;
    virtual void videoDecoderDidDropVideoFrame() = 0;
    // The decoder cannot go on.
    virtual void videoDecoderFailed() = 0;
};

class IAudioDecoderObserver {
public:
    virtual ~IAudioDecoderObserver() = default;
    virtual void audioDecoderOnStarted() = 0;
    virtual void audioDecoderDidDecodeAudioFrame(
        const std::shared_ptr<CDecodedAudioFrame>& frame) = 0;
    virtual void audioDecoderFailed(int64_t code) = 0;
};

class IVideoDecoder {
public:
    // Stops the decoder's thread and releases everything.
    virtual ~IVideoDecoder() = default;
    // Queues one access unit and returns at once.
    virtual void Decode(const std::shared_ptr<IEncodedFrame>& frame) = 0;
};

// Base of the H.264 and H.265 video decoders alike.
class VideoDecoderH264 : public IVideoDecoder {
public:
    // The frame rate as the MVTP connection announced it.
    VideoDecoderH264(IVideoDecoderObserver* observer, uint32_t frame_rate_num,
                     uint32_t frame_rate_den)
        : observer_(observer), frame_rate_num_(frame_rate_num), frame_rate_den_(frame_rate_den) {}

protected:
    IVideoDecoderObserver* observer() const { return observer_; }
    uint32_t frameRateNum() const { return frame_rate_num_; }
    uint32_t frameRateDen() const { return frame_rate_den_; }

private:
    IVideoDecoderObserver* observer_ = nullptr;
    uint32_t frame_rate_num_ = 0;
    uint32_t frame_rate_den_ = 0;
};

class IAudioDecoder : private ILogEntity {
public:
    IAudioDecoder(IAudioDecoderObserver* observer, const std::string& log_prefix,
                  const std::string& class_word)
        : ILogEntity(log_prefix, class_word), observer_(observer) {}
    ~IAudioDecoder() override = default;

    virtual void Decode(const std::shared_ptr<IEncodedFrame>& frame) = 0;

protected:
    IAudioDecoderObserver* observer() const { return observer_; }
    using ILogEntity::logName;

private:
    IAudioDecoderObserver* observer_ = nullptr;
};

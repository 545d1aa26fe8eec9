#pragma once
// What a media receiver tells the stream session, and the receiver base that
// remembers the connection's values.

#include <cstdint>
#include <memory>
#include <string>

#include "webcam/base/log_entity.h"
#include "webcam/base/media_frames.h"
#include "webcam/base/thread_annotations.h"

struct MediaReceiverStatistics {
    uint64_t audio_frames_lost = 0;
    uint64_t video_frames_lost = 0;
    uint64_t audio_frames_recovered = 0;
    uint64_t video_frames_recovered = 0;
    uint64_t incoming_bitrate_kbps = 0;
};

// Implemented by the stream session. OnConnect and OnDidFailWithError come on
// the receive thread, the others on the notifier thread. A callback must not
// destroy the receiver.
class IMediaReceiverObserver {
public:
    // `format` is a four-character code read little-endian ("H264", "H265").
    virtual void OnConnect(uint32_t format, uint32_t frame_rate_num, uint32_t frame_rate_den,
                           uint32_t sample_rate, uint32_t sample_rate_den, uint8_t channels) = 0;
    virtual void OnVideoPacket(const std::shared_ptr<IEncodedFrame>& frame,
                               uint32_t session_id) = 0;
    // Audio frames are always key frames.
    virtual void OnAudioPacket(const std::shared_ptr<IEncodedFrame>& frame,
                               uint32_t session_id) = 0;
    virtual void OnDidFailWithError(const std::string& error, int32_t code) = 0;
    // At most every 3 s.
    virtual void OnStatistics(const MediaReceiverStatistics& statistics) = 0;

protected:
    ~IMediaReceiverObserver() = default;
};

class IMediaReceiver : public ILogEntity {
public:
    struct ConnectValues {
        uint32_t format = 0;
        uint32_t frame_rate_num = 0;
        uint32_t frame_rate_den = 0;
        uint32_t sample_rate = 0;
        uint32_t sample_rate_den = 0;
        uint8_t channels = 0;
    };

    IMediaReceiver(IMediaReceiverObserver* observer, const std::string& log_prefix,
                   const std::string& class_word)
        : ILogEntity(log_prefix, class_word), observer_(observer) {}
    ~IMediaReceiver() override = default;

    // Remembers the values and tells the observer; a sample-rate denominator
    // of 0 makes it do nothing.
    virtual void onConnect(uint32_t format, uint32_t frame_rate_num, uint32_t frame_rate_den,
                           uint32_t sample_rate, uint32_t sample_rate_den, uint8_t channels);

    // The values of the last onConnect (all 0 before it).
    ConnectValues lastConnect() const;

protected:
    IMediaReceiverObserver* observer() const { return observer_; }

private:
    IMediaReceiverObserver* const observer_;
    mutable transport::Mutex mutex_;  // terminal; released before the observer is called
    ConnectValues last_ ORVO_GUARDED_BY(mutex_);
};

#pragma once
// The input queue of a video decoder fed by a live stream. A decoder that
// cannot keep up must skip ahead rather than queue without limit, and the
// only place a compressed stream can be picked up again is a key frame: so
// on overflow everything queued goes, and so does every following frame up
// to the next key frame, which starts the queue afresh.
//
// Not thread-safe: the decoder guards it with its own mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "webcam/base/media_frames.h"

class LiveFrameQueue {
public:
    enum class Event {
        kNone,
        kOverflow,  // the queue was given up (and, unless a key frame came, skipping began)
        kResumed,   // the key frame that ends a skip arrived
    };
    struct PushResult {
        Event event = Event::kNone;
        uint64_t flushed = 0;        // queued frames this push dropped
        uint64_t dropped_total = 0;  // all frames dropped so far
    };

    // At most `max_frames` frames (at least 1) and `max_bytes` bytes wait;
    // a single key frame above `max_bytes` is still taken.
    LiveFrameQueue(size_t max_frames, uint64_t max_bytes);

    PushResult Push(std::shared_ptr<IEncodedFrame> frame);
    // The oldest frame; null when empty.
    std::shared_ptr<IEncodedFrame> Pop();
    void Clear();

    bool empty() const { return frames_.empty(); }
    size_t size() const { return frames_.size(); }
    uint64_t bytes() const { return bytes_; }
    uint64_t dropped() const { return dropped_; }

private:
    const size_t max_frames_;
    const uint64_t max_bytes_;
    std::deque<std::shared_ptr<IEncodedFrame>> frames_;
    uint64_t bytes_ = 0;
    bool skipping_to_key_ = false;
    uint64_t dropped_ = 0;
};

// Logs an overflow or a resumption at WARNING, as "<decoder>: ...".
void LogLiveQueueEvent(const char* decoder, const LiveFrameQueue::PushResult& result);

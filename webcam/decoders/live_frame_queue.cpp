/*
 * Push decides each frame's fate from the skip flag and the two limits. A flush empties the whole
 * queue, and the incoming frame then either restarts it (key frame) or starts a skip. Pop and
 * Clear keep the byte total in step with the frames held. LogLiveQueueEvent turns a push result
 * into a warning line.
 */
#include "webcam/decoders/live_frame_queue.h"

#include <QString>

#include <algorithm>

#include "webcam/base/log/app_log.h"

namespace {

constexpr int kLogWarning = 1;

}  // namespace

// A limit of 0 frames becomes 1, so after a flush the incoming key frame always fits.
LiveFrameQueue::LiveFrameQueue(size_t max_frames, uint64_t max_bytes)
    : max_frames_(std::max<size_t>(max_frames, 1)), max_bytes_(max_bytes) {}

LiveFrameQueue::PushResult LiveFrameQueue::Push(std::shared_ptr<IEncodedFrame> frame) {
    PushResult result;
    // A null frame changes nothing, not even the drop count.
    if (!frame)
        return result;
    const bool key = frame->IsKeyFrame();
    const uint64_t size = frame->size();
    if (skipping_to_key_ && !key) {
        ++dropped_;
        result.dropped_total = dropped_;
        return result;
    }
    // With max_frames 3 and 3 queued, a non-key frame flushes 3, adds 4 to dropped_ and begins
    // skipping unqueued. A key frame flushes 3, reports kOverflow and becomes the queue's only
    // entry.
    const bool full = frames_.size() >= max_frames_ || bytes_ + size > max_bytes_;
    if (full || skipping_to_key_) {
        // Frames that depend on what is dropped cannot be decoded, so the
        // queue goes whole.
        result.flushed = frames_.size();
        dropped_ += frames_.size();
        Clear();
        if (key) {
            // Non-key frames returned early while skipping, so a key frame here while skipping is
            // the one ending the skip.
            result.event = skipping_to_key_ ? Event::kResumed : Event::kOverflow;
            skipping_to_key_ = false;
        } else {
            ++dropped_;
            skipping_to_key_ = true;
            result.event = Event::kOverflow;
        }
    }
    if (!skipping_to_key_) {
        bytes_ += size;
        frames_.push_back(std::move(frame));
    }
    result.dropped_total = dropped_;
    return result;
}

std::shared_ptr<IEncodedFrame> LiveFrameQueue::Pop() {
    if (frames_.empty())
        return nullptr;
    std::shared_ptr<IEncodedFrame> frame = std::move(frames_.front());
    frames_.pop_front();
    // Clamped so bytes_ cannot wrap below zero.
    bytes_ -= std::min<uint64_t>(bytes_, frame->size());
    return frame;
}

void LiveFrameQueue::Clear() {
    frames_.clear();
    bytes_ = 0;
}

void LogLiveQueueEvent(const char* decoder, const LiveFrameQueue::PushResult& result) {
    switch (result.event) {
        case LiveFrameQueue::Event::kOverflow:
            applog::Log(QStringLiteral("%1: decoding falls behind, %2 queued frames dropped, "
                                       "going on at the next key frame")
                            .arg(QLatin1String(decoder))
                            .arg(result.flushed),
                        kLogWarning);
            break;
        case LiveFrameQueue::Event::kResumed:
            applog::Log(QStringLiteral("%1: going on at a key frame, %2 frames dropped so far")
                            .arg(QLatin1String(decoder))
                            .arg(result.dropped_total),
                        kLogWarning);
            break;
        case LiveFrameQueue::Event::kNone:
            break;
    }
}

/*
 * Tests LiveFrameQueue, which is bounded both by a frame count and by a byte total. When a push
 * would exceed either bound, the queued frames and the new dependent frame are dropped. Later
 * dependent frames are then dropped until a key frame arrives, and that key frame is taken even if
 * it alone exceeds the byte bound. A key frame pushed into a full queue starts it afresh. Push
 * returns an event describing what happened, and LogLiveQueueEvent turns overflow and resumption
 * events into log lines.
 */
#include "webcam/decoders/live_frame_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Frame i carries its index as timestamp; `key` marks key frames.
std::shared_ptr<IEncodedFrame> Frame(uint64_t index, bool key, size_t bytes = 10) {
    return std::make_shared<CEncodedFrame>(
        index, std::make_shared<std::vector<uint8_t>>(bytes, uint8_t(index)), key);
}

// Pops until the queue is empty and returns the timestamps, which Frame sets to each frame's
// index.
std::vector<uint64_t> Drain(LiveFrameQueue& queue) {
    std::vector<uint64_t> out;
    while (auto f = queue.Pop())
        out.push_back(static_cast<const CEncodedFrame&>(*f).timestamp());
    return out;
}

struct Case {
    const char* name;
    std::string frames;  // one letter a frame: K key, d dependent
    std::vector<uint64_t> left;
    uint64_t dropped;
};

// Bound of 3 frames: an overflow drops the queue and waits for a key frame.
TEST(LiveFrameQueueTest, OverflowDropsToTheNextKeyFrame) {
    // In "KdddddK", frame 3 overflows and drops frames 0 to 3, frames 4 and 5 are dropped while
    // waiting, and key frame 6 is the only frame left: 6 dropped.
    const Case cases[] = {
        {"within the bound", "Kdd", {0, 1, 2}, 0},
        {"dependent frame overflows", "Kdddd", {}, 5},
        {"skip lasts until a key frame", "KdddddK", {6}, 6},
        {"frames after the key frame queue again", "KdddddKdd", {6, 7, 8}, 6},
        {"key frame into a full queue starts afresh", "KddK", {3}, 3},
        {"a second overflow", "KdddKdddd", {}, 9},
    };
    for (const Case& c : cases) {
        LiveFrameQueue queue(3, 1u << 20);
        for (size_t i = 0; i < c.frames.size(); ++i)
            queue.Push(Frame(i, c.frames[i] == 'K'));
        EXPECT_EQ(queue.dropped(), c.dropped) << c.name;
        EXPECT_EQ(Drain(queue), c.left) << c.name;
        EXPECT_EQ(queue.bytes(), 0u) << c.name;
    }
}

// Frames are 10 bytes by default, so two make 20 and a third would make 30, over the 25-byte
// bound; the frame bound of 100 never applies.
TEST(LiveFrameQueueTest, ByteBoundCountsLikeTheFrameBound) {
    LiveFrameQueue queue(100, 25);
    queue.Push(Frame(0, true));
    queue.Push(Frame(1, false));
    EXPECT_EQ(queue.bytes(), 20u);
    const auto overflow = queue.Push(Frame(2, false));  // 30 bytes would pass 25
    EXPECT_EQ(overflow.event, LiveFrameQueue::Event::kOverflow);
    EXPECT_EQ(overflow.flushed, 2u);
    EXPECT_TRUE(queue.empty());
    // A key frame larger than the bound on its own is still taken.
    const auto resumed = queue.Push(Frame(3, true, 40));
    EXPECT_EQ(resumed.event, LiveFrameQueue::Event::kResumed);
    EXPECT_EQ(resumed.dropped_total, 3u);
    EXPECT_EQ(Drain(queue), (std::vector<uint64_t>{3}));
}

// With a bound of one frame, only the overflow at frame 1 and the resumption at frame 3 log a
// line. The push that fits and dependent frame 2, dropped while waiting, log nothing.
TEST(LiveFrameQueueTest, OverflowAndResumptionAreLogged) {
    orvo_test::LogCapture log;
    LiveFrameQueue queue(1, 1u << 20);
    LogLiveQueueEvent("Decoder", queue.Push(Frame(0, true)));
    LogLiveQueueEvent("Decoder", queue.Push(Frame(1, false)));
    LogLiveQueueEvent("Decoder", queue.Push(Frame(2, false)));
    LogLiveQueueEvent("Decoder", queue.Push(Frame(3, true)));
    EXPECT_EQ(log.Lines().size(), 2u);
    EXPECT_TRUE(log.Contains(
        "Decoder: decoding falls behind, 1 queued frames dropped, going on at the next key frame"));
    EXPECT_TRUE(log.Contains("Decoder: going on at a key frame, 3 frames dropped so far"));
}

}  // namespace

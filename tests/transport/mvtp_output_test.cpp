// When frames leave the receiver: in order, and not later than their latency.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tests/transport/protocol_fixture.h"
#include "webcam/transport/media_session.h"

namespace mvtp_test {
namespace {

constexpr int64_t kT0 = 5000 * kMs;

TEST(MediaSessionTest, MediaTimeFollowsTheAveragedArrivals) {
    mvtp::MediaSession session(1, 7, 30000);
    EXPECT_EQ(session.MediaTimeAt(kT0), std::numeric_limits<uint64_t>::max())
        << "without samples nothing is due";

    session.AddSample(kT0, 9000);
    EXPECT_EQ(session.MediaTimeAt(kT0 + 100 * kMs), 9000u + 100 * 30);
    EXPECT_EQ(session.MediaTimeAt(kT0 - 400 * kMs), 0u)
        << "a time before timestamp 0 is clamped, not wrapped to a huge due time";

    // A second head 40 ms later carrying 100 ms of media: the averages of
    // both offsets (20 ms arrival, 50 ms media) shift the estimate by 30 ms.
    session.AddSample(kT0 + 40 * kMs, 9000 + 3003);
    EXPECT_EQ(session.MediaTimeAt(kT0 + 40 * kMs), 9000u + (40 - 20 + 50) * 30);
}

TEST(MediaSessionTest, FullWindowDropsItsOldestSample) {
    mvtp::MediaSession session(1, 7, 30000);
    // One outlier first, then 1024 heads whose media runs 500 ms ahead of
    // their arrival. Once the outlier has left the window only the 500 ms
    // lead remains.
    session.AddSample(kT0, 0);
    for (int64_t i = 1; i <= 1024; ++i) {
        session.AddSample(kT0 + i * kMs, static_cast<uint64_t>((i + 500) * 30));
    }
    EXPECT_EQ(session.sampleCount(), mvtp::MediaSession::kWindowSamples);
    EXPECT_EQ(session.MediaTimeAt(kT0 + 2000 * kMs), 2500u * 30);
}

class OutputTest : public ProtocolTest {
protected:
    void SetUp() override {
        now_ = kT0;
        Start(0);
    }
    // A one-fragment video frame i (timestamp i × 1001) on packet 2 + i.
    void Frame(uint64_t i) { Feed(Head(9, 2 + i, i, i * 1001, 4, i, Fill(4, uint8_t(i)))); }
    void At(int64_t ms_after_t0) {
        now_ = kT0 + ms_after_t0 * kMs;
        Cycle();
    }
};

TEST_F(OutputTest, CompleteFrameAfterAMissingOneWaitsItsLatencyAndCountsTheGap) {
    Frame(0);
    now_ = kT0 + 66 * kMs;
    Frame(2);
    At(66);
    At(506);
    EXPECT_EQ(VideoFrameNumbers(), (std::vector<uint64_t>{0}));
    At(530);
    EXPECT_EQ(VideoFrameNumbers(), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(protocol_.video().framesLost(), 1u);
}

TEST_F(OutputTest, FrameMarkedKeyWaitsTheLongerLatency) {
    Feed(Record(5, 0, std::nullopt, {0x01, 0x00, 2, 0, 0, 0, 0x01, 0x00}));
    Frame(0);
    now_ = kT0 + 66 * kMs;
    Frame(2);
    At(530);
    EXPECT_EQ(VideoFrameNumbers(), (std::vector<uint64_t>{0}));
    At(1000);
    EXPECT_EQ(VideoFrameNumbers(), (std::vector<uint64_t>{0, 2}));
    EXPECT_TRUE(video_[1].key);
}

TEST_F(OutputTest, IncompleteFrameIsGivenUpAndEveryFramePassedOverCounts) {
    Frame(0);
    now_ = kT0 + 99 * kMs;
    Feed(Head(9, 5, 3, 3003, 8, 3, Fill(4, 3)));  // frame 3: half of it
    now_ = kT0 + 132 * kMs;
    Frame(4);
    At(132);
    At(600);
    EXPECT_EQ(VideoFrameNumbers(), (std::vector<uint64_t>{0, 4}));
    // Frames 1 and 2 never came, 3 came in part: three frames lost, not one.
    EXPECT_EQ(protocol_.video().framesLost(), 3u);
}

TEST_F(OutputTest, StaleUnfinishedFrameDoesNotMoveTheOutputPointBack) {
    Frame(0);
    Frame(1);
    // A head for frame 0 again, on a new fragment number and unfinished, and
    // an unfinished frame 3 above it.
    Feed(Head(9, 40, 0, 0, 8, 40, Fill(4, 0)));
    Feed(Head(9, 42, 3, 3003, 8, 42, Fill(4, 3)));
    At(600);
    // Frame 2 is exactly the next one due and leaves at once.
    Feed(Head(9, 41, 2, 2002, 4, 41, Fill(4, 2)));
    At(601);
    EXPECT_EQ(VideoFrameNumbers(), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(protocol_.video().framesLost(), 0u);
}

TEST_F(OutputTest, ResentFrameCountsAsRecoveredAlsoWhenItsHeadCompletesIt) {
    Frame(0);
    At(1);
    Frame(2);  // packet 4: packet 3 (frame 1) is missing and asked for
    At(2);
    Frame(1);  // the resent packet 3, a whole frame that is next in line
    At(3);
    EXPECT_EQ(VideoFrameNumbers(), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(protocol_.transportCounters().packets_recovered, 1u);
    EXPECT_EQ(protocol_.video().framesRecovered(), 1u);
    EXPECT_EQ(protocol_.video().framesLost(), 0u);
}

TEST_F(OutputTest, FramesFinishedOutOfOrderLeaveInOrder) {
    Feed(Head(9, 2, 0, 0, 8, 0, Fill(4, 0)));  // frame 0 waits for its tail
    Feed(Head(9, 4, 1, 1001, 4, 2, Fill(4, 1)));
    At(10);
    EXPECT_TRUE(video_.empty());
    Feed(Tail(10, 3, 1, Fill(4, 9)));
    At(20);
    EXPECT_EQ(VideoFrameNumbers(), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(*video_[0].buffer, Cat({Fill(4, 0), Fill(4, 9)}));
}

}  // namespace
}  // namespace mvtp_test

// The media timing on simulated clocks: the mapping is set by hand (as the
// clock model would predict it), and blocks and pictures are fed with the
// camera's time stamps.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "webcam/sessions/media_timing.h"
#include "webcam/sessions/stream_types.h"

namespace {

using sessions::AudioTiming;
using sessions::TimeMapping;
using sessions::VideoTiming;

constexpr uint32_t kBlock = 1024;  // samples per decoded AAC block

TimeMapping Offset(int64_t y0_ticks) {
    TimeMapping m;
    m.has_fit = true;
    m.y0 = y0_ticks;
    return m;
}

std::vector<uint8_t> Ramp(uint32_t samples) {
    std::vector<uint8_t> bytes(size_t{samples} * 4);
    for (uint32_t i = 0; i < samples; ++i) {
        const auto left = static_cast<int16_t>(i * 7);
        const auto right = static_cast<int16_t>(-static_cast<int32_t>(i) * 5);
        std::memcpy(bytes.data() + 4 * i, &left, 2);
        std::memcpy(bytes.data() + 4 * i + 2, &right, 2);
    }
    return bytes;
}

class AudioTimingTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }

    void Reset() {
        owned = std::make_unique<AudioTiming>();
        owned->SetSampleRate(48000, 1, 2);
        next = 48000;
    }

    // A block of kBlock samples at camera sample `sample`.
    AudioTiming::Output Feed(uint64_t sample, const TimeMapping& m) {
        return owned->OnBlock(sample, block.data(), block.size(), m, kBase);
    }

    // Brings the output position in line with the mapping: the first block
    // always jumps.
    void Prime(const TimeMapping& m) {
        const AudioTiming::Output o = Feed(next, m);
        ASSERT_TRUE(o.deliver);
        next += kBlock;
    }

    static constexpr int64_t kBase = 5'000'000'000;
    std::unique_ptr<AudioTiming> owned;
    AudioTiming& timing() { return *owned; }
    std::vector<uint8_t> block = Ramp(kBlock);
    uint64_t next = 48000;  // camera samples
};

TEST(MediaTimingUnits, TickFactorsAndDeviceStamps) {
    VideoTiming video;
    video.SetFrameRate(30000, 1001);
    EXPECT_EQ(video.ticksPerFrame(), 32032);
    AudioTiming audio;
    audio.SetSampleRate(48000, 1, 2);
    EXPECT_EQ(audio.ticksPerSample(), 20);
    EXPECT_EQ(audio.reserve(), 192);
    EXPECT_EQ(audio.jumpThreshold(), 240);
    EXPECT_EQ(devtime::FromNs(1'000'000'000), 960'000);
    EXPECT_EQ(devtime::Live(1'000'000'000), 1'152'000);
    EXPECT_EQ(devtime::Animation(1'000'000'000), (1'000'192'000LL * 3) / 3125);
}

TEST(MediaTimingUnits, MappingFollowsThePrediction) {
    TimeMapping m;
    m.has_fit = true;
    m.x0 = 1000;
    m.y0 = 50;
    m.k = 0.5;
    m.a = 0.25;
    int64_t host = 0;
    ASSERT_TRUE(sessions::MapToHostTicks(m, 1011, &host));
    EXPECT_EQ(host, 1011 + 50 + 6);  // ⌊11 × 0.5 + 0.25 + 0.5⌋
}

TEST_F(AudioTimingTest, FirstBlockJumpsThenContiguousBlocksPassUnchanged) {
    const TimeMapping m = Offset(0);
    AudioTiming::Output o = Feed(next, m);
    ASSERT_TRUE(o.deliver);
    EXPECT_TRUE(o.gap);
    EXPECT_EQ(o.samples, block.data());
    EXPECT_EQ(o.length, block.size());
    // Output position jumped to the block's target, 48,000 samples × 20 ticks.
    const int64_t out_ns = (48000LL * 20 * 3125 + 1) / 3 + kBase;
    EXPECT_EQ(o.device_timestamp, devtime::Live(out_ns));
    EXPECT_EQ(timing().counters().forward_jumps, 48000);
    next += kBlock;
    for (int i = 0; i < 50; ++i, next += kBlock) {
        o = Feed(next, m);
        ASSERT_TRUE(o.deliver);
        EXPECT_FALSE(o.gap);
        EXPECT_EQ(o.length, block.size());
        EXPECT_EQ(timing().counters().last_offset, 0);
    }
    EXPECT_EQ(timing().counters().stretch_count + timing().counters().shrink_count, 0u);
}

TEST_F(AudioTimingTest, CorrectionByDistanceFromTarget) {
    struct Case {
        int64_t ahead;  // samples the target moves ahead of the output
        uint64_t stretches;
        uint64_t shrinks;
        int64_t forward;
        int64_t backward;
    };
    // Within the reserve nothing changes; beyond it one sample per block
    // until the offset crosses zero; beyond the jump threshold a jump.
    const Case cases[] = {
        {100, 0, 0, 0, 0},   {200, 200, 0, 0, 0},   {-200, 0, 200, 0, 0},
        {300, 0, 0, 300, 0}, {-300, 0, 0, 0, -300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead);
        Reset();
        Prime(Offset(0));
        const AudioTiming::Counters before = timing().counters();
        const TimeMapping shifted = Offset(c.ahead * 20);
        for (int i = 0; i < 400; ++i, next += kBlock) {
            const AudioTiming::Output o = Feed(next, shifted);
            ASSERT_TRUE(o.deliver);
            // Every correction is one sample of one block, in a run from the start.
            const uint32_t expect = i < static_cast<int>(c.stretches) ? kBlock + 1
                                    : i < static_cast<int>(c.shrinks) ? kBlock - 1
                                                                      : kBlock;
            ASSERT_EQ(o.length, expect * 4u) << i;
        }
        const AudioTiming::Counters after = timing().counters();
        EXPECT_EQ(after.stretch_count - before.stretch_count, c.stretches);
        EXPECT_EQ(after.shrink_count - before.shrink_count, c.shrinks);
        EXPECT_EQ(after.forward_jumps - before.forward_jumps, c.forward);
        EXPECT_EQ(after.backward_jumps - before.backward_jumps, c.backward);
        EXPECT_EQ(after.last_offset, c.ahead == 100 ? 100 : 0);
    }
}

TEST_F(AudioTimingTest, StretchedBlocksCarryOneMoreSampleAndTheirOwnStamp) {
    Prime(Offset(0));
    const TimeMapping shifted = Offset(200 * 20);
    const int64_t position = timing().counters().output_position;
    const AudioTiming::Output o = Feed(next, shifted);
    ASSERT_TRUE(o.deliver);
    EXPECT_EQ(o.length, (kBlock + 1) * 4u);
    EXPECT_NE(o.samples, block.data());
    const int64_t out_ns = (position * 20 * 3125 + 1) / 3 + kBase;
    EXPECT_EQ(o.device_timestamp, devtime::Live(out_ns));
    EXPECT_EQ(timing().counters().output_position, position + kBlock + 1);
}

TEST_F(AudioTimingTest, OverlapsAreDroppedAndHolesJumped) {
    const TimeMapping m = Offset(0);
    Prime(m);
    // Wholly before the expected stamp: dropped, its whole length counted.
    AudioTiming::Output o = Feed(next - 2 * kBlock, m);
    EXPECT_FALSE(o.deliver);
    EXPECT_TRUE(o.overlap);
    EXPECT_EQ(timing().counters().overlap_sum, kBlock * 20);
    // Half over the expected stamp: dropped, the overlapping part counted.
    o = Feed(next - kBlock / 2, m);
    EXPECT_FALSE(o.deliver);
    EXPECT_EQ(o.overlap_ticks, kBlock / 2 * 20);
    // After a hole of 4800 samples: the gap is logged and the output jumps.
    const int64_t position = timing().counters().output_position;
    o = Feed(next + 4800, m);
    ASSERT_TRUE(o.deliver);
    EXPECT_TRUE(o.gap);
    EXPECT_EQ(o.gap_ticks, 4800 * 20);
    EXPECT_EQ(timing().counters().output_position, position + 4800 + kBlock);
    EXPECT_EQ(timing().counters().forward_jumps, 48000 + 4800);
}

TEST_F(AudioTimingTest, NothingBeforeTheFirstFitAndNoBadInputPastTheBlock) {
    TimeMapping none;
    AudioTiming::Output o = Feed(next, none);
    EXPECT_FALSE(o.deliver);
    // The bookkeeping still moved on: the next block is contiguous.
    EXPECT_EQ(timing().expected(), static_cast<int64_t>((next + kBlock) * 20));
    next += kBlock;
    // A time stamp that would overflow the tick arithmetic is dropped.
    o = timing().OnBlock(std::numeric_limits<uint64_t>::max() / 4, block.data(), block.size(),
                         Offset(0), kBase);
    EXPECT_FALSE(o.deliver);
    // An odd byte count: only whole sample frames go on.
    timing().SetExpected(0);
    o = timing().OnBlock(next, block.data(), block.size() - 3, Offset(0), kBase);
    ASSERT_TRUE(o.deliver);
    EXPECT_EQ(o.length, (kBlock - 1) * 4u);
    // Less than one sample frame: nothing.
    o = timing().OnBlock(next + kBlock, block.data(), 3, Offset(0), kBase);
    EXPECT_FALSE(o.deliver);
}

TEST_F(AudioTimingTest, DriftingCameraIsFollowedWithinTheReserveWithoutJumps) {
    // The camera clock runs 100 ppm fast against the host (and the other way):
    // 10 minutes of blocks, the model tracking it exactly. Corrections come in
    // runs of about one reserve (192 samples), so over a long run they add up
    // to the drift.
    for (const double ppm : {100.0, -100.0}) {
        SCOPED_TRACE(ppm);
        Reset();
        TimeMapping m;
        m.has_fit = true;
        m.k = -ppm * 1e-6;  // host − camera per camera tick
        next = 48000;
        Prime(m);
        const AudioTiming::Counters start = timing().counters();
        int64_t max_offset = 0;
        const int blocks = 600 * 48000 / kBlock;
        for (int i = 0; i < blocks; ++i, next += kBlock) {
            ASSERT_TRUE(Feed(next, m).deliver);
            max_offset = std::max<int64_t>(max_offset, std::llabs(timing().counters().last_offset));
        }
        const AudioTiming::Counters end = timing().counters();
        EXPECT_EQ(end.forward_jumps, start.forward_jumps);
        EXPECT_EQ(end.backward_jumps, start.backward_jumps);
        EXPECT_LE(max_offset, 194);
        const double expected_corrections = 600.0 * 48000 * std::fabs(ppm) * 1e-6;
        const auto corrections =
            static_cast<double>(ppm > 0 ? end.shrink_count : end.stretch_count);
        EXPECT_NEAR(corrections, expected_corrections, 0.2 * expected_corrections);
        EXPECT_EQ(ppm > 0 ? end.stretch_count : end.shrink_count, 0u);
    }
}

TEST(ResizeStereoBlock, InterpolatesAsWritten) {
    // Left channel 0, 100, 200, 300; right channel its negative.
    const int16_t in[8] = {0, 0, 100, -100, 200, -200, 300, -300};
    int16_t stretched[10] = {};
    sessions::ResizeStereoBlock(in, 4, stretched, 5);
    // out[i] = in[i] + (in[i-1] - in[i]) * i/4, truncated; ends kept.
    const int16_t expect_stretch[10] = {0, 0, 75, -75, 150, -150, 225, -225, 300, -300};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(stretched[i], expect_stretch[i]) << i;
    int16_t shrunk[6] = {};
    sessions::ResizeStereoBlock(in, 4, shrunk, 3);
    // out[1] = in[1] + (in[2] - in[1]) * 1/2.
    const int16_t expect_shrink[6] = {0, 0, 150, -150, 300, -300};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(shrunk[i], expect_shrink[i]) << i;
}

TEST(VideoTiming, OverlapsAreShownGapsCountedAndNothingBeforeAFit) {
    VideoTiming video;
    video.SetFrameRate(30000, 1001);
    const int64_t base = 1'000'000'000;
    // No fit: not delivered, yet counted.
    VideoTiming::Presentation p = video.OnPicture(1001, TimeMapping(), base);
    EXPECT_FALSE(p.deliver);
    EXPECT_EQ(video.frameCount(), 1u);
    // In order with a fit: host time from the prediction, live stamp.
    p = video.OnPicture(2002, Offset(9600), base);
    ASSERT_TRUE(p.deliver);
    EXPECT_FALSE(p.overlap);
    EXPECT_EQ(p.pts, 2002 * 32);
    const int64_t host_ns = ((2002 * 32 + 9600) * 3125 + 1) / 3 + base;
    EXPECT_EQ(p.host_ns, host_ns);
    EXPECT_EQ(p.device_timestamp, devtime::Live(host_ns));
    // One frame behind: still shown, overlap of one frame counted.
    p = video.OnPicture(1001, Offset(9600), base);
    EXPECT_TRUE(p.deliver);
    EXPECT_TRUE(p.overlap);
    EXPECT_EQ(video.overlapSum(), 32032);  // two frames behind, capped at one
    // A jump ahead counts its gap.
    const int64_t gap_before = video.gapSum();
    p = video.OnPicture(1001 * 10, Offset(9600), base);
    EXPECT_TRUE(p.deliver);
    EXPECT_EQ(video.gapSum() - gap_before, 1001 * 10 * 32 - 1001 * 32 - 32032);
    // A stamp whose ticks would overflow is dropped, not wrapped.
    p = video.OnPicture(std::numeric_limits<uint64_t>::max(), Offset(0), base);
    EXPECT_FALSE(p.deliver);
}

TEST(VideoTiming, StatisticsTextHasEveryField) {
    VideoTiming video;
    video.SetFrameRate(30000, 1001);
    const VideoTiming::Presentation p = video.OnPicture(30000, Offset(0), 0);
    video.AddDelays(2'000'000'000, p.host_ns, 2'005'000'000);
    const QString text = video.StatisticsText(
        p, 2'000'000'000, 2'005'000'000, QStringLiteral("H264"), QStringLiteral("SW_FFmpeg"), 3);
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("codec_type=H264\ndecoder_adapter_type=SW_FFmpeg\n\n"
                                       "timestamp_sec=1.000000\n")))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains(QStringLiteral("H264_decode_delay_msec: min=5.000000, max=5.000000, "
                                     "avg=5.000000\ndecoder_queue=3\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("valid_duration_sec=0.033367\n")))
        << text.toStdString();
}

}  // namespace

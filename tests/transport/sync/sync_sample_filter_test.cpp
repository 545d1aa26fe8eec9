#include "webcam/transport/clock/sync_sample_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/log_capture.h"

namespace {

using transport::CSyncSampleFilter;

constexpr int64_t kMs = 1'000'000;

// Drives the filter on simulated time: one sample per call, 100 ms apart,
// from a camera whose clock is the host clock plus `camera_offset_ticks`.
class FilterDriver {
public:
    explicit FilterDriver(int64_t start_ns = 0)
        : filter(0, [this] { return now_ns; }), now_ns(start_ns) {}

    std::string Sample(double rtt_ms, int64_t camera_offset_ticks = 0) {
        const auto rtt_ns = static_cast<int64_t>(rtt_ms * 1e6);
        const int64_t request_ns = now_ns;
        const int64_t camera_ticks =
            CSyncSampleFilter::NsToTicks(request_ns + rtt_ns / 2) + camera_offset_ticks;
        const std::string text =
            filter.OnSample(static_cast<uint64_t>(camera_ticks), request_ns, request_ns + rtt_ns);
        now_ns += 100 * kMs;
        return text;
    }

    CSyncSampleFilter filter;
    int64_t now_ns;
};

TEST(SyncSampleFilterTest, BarrierLevelsPassQueueOrDiscard) {
    FilterDriver d(1000 * kMs);
    ASSERT_EQ(d.filter.level(), 1);

    d.Sample(5.0);  // within 6 ms: passes and is fed
    EXPECT_EQ(d.filter.model().n(), 1u);
    EXPECT_EQ(d.filter.counters().passed, 1u);

    d.Sample(8.0);  // within 12 ms: waits in the queue at level 0
    EXPECT_EQ(d.filter.queuedCount(), 1u);
    EXPECT_EQ(d.filter.model().n(), 1u);
    EXPECT_EQ(d.filter.counters().discarded, 0u);

    d.Sample(13.0);  // beyond 12 ms: only counted
    EXPECT_EQ(d.filter.queuedCount(), 1u);
    EXPECT_EQ(d.filter.model().n(), 1u);
    EXPECT_EQ(d.filter.counters().discarded, 1u);
    EXPECT_EQ(d.filter.counters().total, 3u);

    d.Sample(5.0);  // a pass gives up the queued sample
    EXPECT_EQ(d.filter.queuedCount(), 0u);
    EXPECT_EQ(d.filter.counters().discarded, 2u);
    EXPECT_EQ(d.filter.model().n(), 2u);
}

TEST(SyncSampleFilterTest, RelaxesAfterFourSecondsWithoutPass) {
    FilterDriver d(1000 * kMs);
    d.Sample(5.0);
    int queued = 0;
    // 4 s after the pass every sample still waits; the next one relaxes.
    while (d.now_ns < 5000 * kMs) {
        d.Sample(9.0);
        ++queued;
        ASSERT_EQ(d.filter.level(), 1);
        ASSERT_EQ(d.filter.model().n(), 1u);
    }
    d.Sample(9.0);
    ++queued;
    EXPECT_EQ(d.filter.level(), 0);
    EXPECT_EQ(d.filter.queuedCount(), 0u);
    EXPECT_EQ(d.filter.model().n(), 1u + queued);
    EXPECT_EQ(d.filter.counters().passed, 1u + queued);
    EXPECT_EQ(d.filter.counters().passed_since_update, static_cast<uint64_t>(queued));
    // At level 0 the same round trip now passes directly.
    d.Sample(9.0);
    EXPECT_EQ(d.filter.model().n(), 2u + queued);
}

TEST(SyncSampleFilterTest, TightensAfterEightSecondsOfBetterSamples) {
    struct Case {
        const char* name;
        bool gap;
        int expected_level;
    };
    for (const Case& c : {Case{"steady", false, 2}, Case{"gap restarts the run", true, 1}}) {
        SCOPED_TRACE(c.name);
        FilterDriver d(1000 * kMs);
        int fed = 0;
        // 2 ms meets the 3 ms barrier of level 2, not the 1.5 ms of level 3.
        while (d.now_ns < 9200 * kMs) {
            if (c.gap && d.now_ns == 5000 * kMs) {
                d.now_ns += 400 * kMs;  // more than 1/3 s without a sample
                d.Sample(5.0);          // passes, but meets nothing tighter
                ++fed;
                continue;
            }
            d.Sample(2.0);
            ++fed;
        }
        EXPECT_EQ(d.filter.level(), c.expected_level);
        if (c.gap) {
            EXPECT_EQ(d.filter.counters().timescale_resets, 0u);
            EXPECT_EQ(d.filter.model().n(), static_cast<uint32_t>(fed));
        } else {
            // The model restarted and was refilled from the collected
            // samples: every sample is in it again.
            EXPECT_EQ(d.filter.counters().timescale_resets, 1u);
            EXPECT_TRUE(d.filter.TakeTimeMappingReset());
            EXPECT_EQ(d.filter.model().n(), static_cast<uint32_t>(fed));
            EXPECT_EQ(d.filter.tighterCount(), 0u);
        }
    }
}

TEST(SyncSampleFilterTest, RelaxingFeedsOnlyTheBestQueuedLevel) {
    FilterDriver d(1000 * kMs);
    // 8 s of 1 ms round trips tighten the barrier to level 3 (1.5 ms).
    uint32_t fed = 0;
    while (d.filter.level() != 3 && d.now_ns < 20'000 * kMs) {
        d.Sample(1.0);
        ++fed;
    }
    ASSERT_EQ(d.filter.level(), 3);
    ASSERT_EQ(d.filter.model().n(), fed);
    const uint64_t discarded_before = d.filter.counters().discarded;

    // Then 4 ms (level 1) and 2 ms (level 2) round trips take turns: all
    // wait until 4 s have passed; the 2 ms ones are fed, the 4 ms ones
    // before the last of them are given up.
    uint64_t two_ms = 0;
    uint64_t four_ms = 0;
    bool last_was_four = false;
    for (int i = 0; d.filter.level() == 3 && i < 100; ++i) {
        last_was_four = i % 2 == 0;
        d.Sample(last_was_four ? 4.0 : 2.0);
        ++(last_was_four ? four_ms : two_ms);
    }
    ASSERT_EQ(d.filter.level(), 2);
    EXPECT_EQ(d.filter.model().n(), fed + static_cast<uint32_t>(two_ms));
    EXPECT_EQ(d.filter.queuedCount(), last_was_four ? 1u : 0u);
    EXPECT_EQ(d.filter.counters().discarded - discarded_before, four_ms - d.filter.queuedCount());
}

TEST(SyncSampleFilterTest, CameraTimeGoingBackwardsRestartsTheModel) {
    orvo_test::LogCapture log;
    FilterDriver d(1000 * kMs);
    for (int i = 0; i < 5; ++i)
        d.Sample(4.0, 5'000'000);
    ASSERT_EQ(d.filter.model().n(), 5u);
    ASSERT_FALSE(d.filter.TakeTimeMappingReset());
    d.now_ns -= 100 * kMs;  // same host moment, camera clock stepped back
    d.Sample(4.0, 1'000'000);
    EXPECT_EQ(d.filter.model().n(), 1u);
    EXPECT_EQ(d.filter.counters().timescale_resets, 1u);
    EXPECT_TRUE(d.filter.TakeTimeMappingReset());
    bool logged = false;
    for (const auto& line : log.Lines()) {
        logged |= line.rfind(
                      "QStreamSession::onSynchroPacketReady: timestamp go backwards - "
                      "current=",
                      0) == 0 &&
                  line.find(", previous=") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST(SyncSampleFilterTest, ModelResetRequestStartsANewFitFromTheSample) {
    FilterDriver d(1000 * kMs);
    for (int i = 0; i < 1100; ++i)
        d.Sample(4.0);
    ASSERT_EQ(d.filter.model().phase(), base::CLinearCorrectionModel::Phase::kTrack);
    // The camera clock steps 5 ms: more than 64 points off the line.
    for (int i = 0; i < 65; ++i)
        d.Sample(4.0, -4800);
    EXPECT_EQ(d.filter.counters().timescale_resets, 1u);
    EXPECT_TRUE(d.filter.TakeTimeMappingReset());
    EXPECT_EQ(d.filter.model().n(), 1u);
    EXPECT_EQ(d.filter.model().predict(0), 4800);
}

TEST(SyncSampleFilterTest, StatisticsText) {
    CSyncSampleFilter filter(0, [] { return int64_t{3'000'000'000}; });
    // A 13 ms round trip is only counted; no model yet.
    std::string text = filter.OnSample(960000, 2'000'000'000, 2'013'000'000);
    EXPECT_EQ(text,
              "timestamp_sec=1.000000\nrequest_host_time_sec=2.000000\nnow_host_time_sec=3.000000"
              "\n\nround_trip_time_msec: min=13.000000, max=13.000000, avg=13.000000, "
              "filter_barrier=6.00\nsample points - overall (since barrier update): total=1 (1), "
              "passed=0 (0), discarded=1 (1)\n\ntimescale_resets=0\n\ntimescale: NONE");
    // 4 ms: passes; the host time is the middle of the round trip, 2.102 s.
    text = filter.OnSample(1056000, 2'100'000'000, 2'104'000'000);
    EXPECT_EQ(text,
              "timestamp_sec=1.100000\nrequest_host_time_sec=2.100000\nnow_host_time_sec=3.000000"
              "\n\nround_trip_time_msec: min=4.000000, max=13.000000, avg=8.500000, "
              "filter_barrier=6.00\nsample points - overall (since barrier update): total=2 (2), "
              "passed=1 (1), discarded=1 (1)\n\ntimescale_resets=0\n\n"
              "timescale: Y0_sec=1.002000, K-1=0.000000e+00, dy_msec=2.000000, N=1\n"
              "sync_error_msec: min=0.000000, max=0.000000, avg=0.000000");
}

TEST(SyncSampleFilterTest, AbsurdCameraTimeIsDiscardedWithoutTouchingTheModel) {
    FilterDriver d(1000 * kMs);
    d.Sample(4.0);
    d.filter.OnSample(uint64_t{1} << 63, d.now_ns, d.now_ns + 4 * kMs);
    EXPECT_EQ(d.filter.model().n(), 1u);
    EXPECT_EQ(d.filter.counters().discarded, 1u);
    EXPECT_EQ(d.filter.counters().timescale_resets, 0u);
}

}  // namespace

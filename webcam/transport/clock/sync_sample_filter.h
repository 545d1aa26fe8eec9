#pragma once
// The stream session's side of the clock sync: which samples reach the linear
// correction model, and the statistics text after each one.
//
// A short round trip means the camera's answer is pinned closely in host
// time, so only samples whose round trip is within the current barrier
// (12 ms halved once per level, levels 0..4: 12 to 0.75 ms) reach the model.
// The barrier follows the network: samples that fail it but stay within
// 12 ms are queued, and when nothing has passed for 4 s the barrier relaxes
// to the best level among them and they are fed late, so a slower network
// still yields a fit. Passing samples that would also meet a tighter level
// are collected; when they have come without a gap over 1/3 s for 8 s, the
// barrier tightens and the model restarts from just those better samples.
//
// Not thread-safe: the session calls every operation under its sync mutex.

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>

#include "webcam/transport/clock/linear_correction_model.h"

namespace transport {

class CSyncSampleFilter {
public:
    using HostClockNs = std::function<int64_t()>;

    // The model's parameters as the session uses them: 4 ms of deviation,
    // no practical point limit, 64 outliers, 1024 points to a full fit,
    // 8 misses.
    static constexpr double kMaxDeviationTicks = 3840.0;
    static constexpr uint32_t kMaxPoints = 4294967295u;
    static constexpr uint32_t kOutlierLimit = 64;
    static constexpr uint32_t kFitThreshold = 1024;
    static constexpr uint32_t kMissLimit = 8;

    static constexpr int kMaxLevel = 4;
    static constexpr int kInitialLevel = 1;
    static constexpr int64_t kLooseBarrierNs = 12'000'000;
    static constexpr int64_t kRelaxAfterTicks = 3'840'000;    // 4 s without a pass
    static constexpr int64_t kRunGapTicks = 320'000;          // 1/3 s
    static constexpr int64_t kTightenAfterTicks = 7'680'000;  // 8 s of tighter samples
    // Camera times beyond this (about 150,000 years of 960 kHz ticks) are
    // not a clock but garbage; the model's integer sums need the headroom.
    static constexpr uint64_t kMaxCameraTicks = uint64_t{1} << 62;

    struct Sample {
        int level = 0;
        int64_t camera_ticks = 0;
        int64_t host_ticks = 0;
    };

    // The model's prediction terms, copied for the time mapping.
    struct Terms {
        bool has_fit = false;
        int64_t x0 = 0;
        int64_t y0 = 0;
        double k = 0.0;
        double a = 0.0;
    };

    struct Counters {
        uint64_t total = 0;
        uint64_t passed = 0;
        uint64_t discarded = 0;
        uint64_t since_update = 0;
        uint64_t passed_since_update = 0;
        uint64_t discarded_since_update = 0;
        uint64_t timescale_resets = 0;
    };

    struct Statistics {
        int64_t rtt_min_ns = std::numeric_limits<int64_t>::max();
        int64_t rtt_max_ns = std::numeric_limits<int64_t>::min();
        uint64_t rtt_count = 0;
        double rtt_sum_ns = 0.0;
        int64_t error_min_ticks = std::numeric_limits<int64_t>::max();
        int64_t error_max_ticks = std::numeric_limits<int64_t>::min();
        uint64_t error_count = 0;
        double error_sum_ticks = 0.0;
    };

    // `host_base_ns` is the session's zero of host ticks; `clock` gives "now"
    // for the statistics text.
    CSyncSampleFilter(int64_t host_base_ns, HostClockNs clock,
                      int model_tag = base::CLinearCorrectionModel::NextTag());

    static int64_t BarrierNs(int level) { return kLooseBarrierNs >> level; }
    // ns to 960 kHz ticks, rounded.
    static int64_t NsToTicks(int64_t ns) { return (3 * ns + 1562) / 3125; }

    // One delivered sample; returns the statistics text.
    std::string OnSample(uint64_t camera_ticks, int64_t request_ns, int64_t response_ns);

    // The sync input went away: the model restarts and the next camera time
    // is not compared with the last one.
    void OnInputDisconnected();
    // A new media session (or none): forget the previous camera time, drop
    // the fit, count a timescale reset and clear the statistics.
    void Restart();
    // Round-trip and sync-error statistics back to empty.
    void ResetStatistics() { stats_ = Statistics(); }

    // True once after the model was reset under the session's feet (camera
    // time went backwards, or the model asked for a restart); the session then
    // resets its time mapping.
    bool TakeTimeMappingReset();

    Terms terms() const;
    int level() const { return level_; }
    const Counters& counters() const { return counters_; }
    const Statistics& statistics() const { return stats_; }
    const base::CLinearCorrectionModel& model() const { return model_; }
    size_t queuedCount() const { return queue_.size(); }
    size_t tighterCount() const { return tighter_.size(); }

private:
    void Fail(const Sample& sample, int64_t rtt_ns);
    void Pass(const Sample& sample, int64_t rtt_ns);
    void Relax(int64_t host_ticks);
    void Tighten(int64_t host_ticks);
    void Feed(const Sample& sample);
    void ResetModel();
    std::string StatisticsText(uint64_t camera_ticks, int64_t request_ns) const;

    const HostClockNs clock_;
    int64_t host_base_ns_ = 0;
    base::CLinearCorrectionModel model_;

    bool has_previous_ = false;
    int64_t previous_camera_ticks_ = 0;
    bool time_mapping_reset_ = false;

    int level_ = kInitialLevel;
    int64_t last_pass_ticks_ = 0;
    std::deque<Sample> queue_;  // failed the barrier, usable if it relaxes
    int queue_max_level_ = 0;
    std::deque<Sample> tighter_;  // passed, and met a tighter level too
    int tighter_min_level_ = kMaxLevel;
    int64_t run_start_ticks_ = 0;
    // No tighter sample yet: the next one always starts a run.
    int64_t last_tighter_ticks_ = std::numeric_limits<int64_t>::min();

    Counters counters_;
    Statistics stats_;
};

}  // namespace transport

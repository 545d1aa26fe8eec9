/*
 * Decides, from each sample's round trip, whether it reaches the linear model now, later or never,
 * and renders the statistics text after every sample. OnSample turns camera time and
 * request/response times into camera and host ticks, tests the round trip against the current
 * barrier level, and hands the sample to Pass or Fail. Pass feeds the model and collects samples
 * fit for a tighter level, which Tighten uses to restart the model. Fail queues samples within the
 * loosest barrier, which Relax feeds late after a long stretch without a pass. All model feeds go
 * through Feed and all restarts through ResetModel.
 */
#include "webcam/transport/clock/sync_sample_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "webcam/base/log/wlog_manager.h"

namespace transport {
namespace {

// Camera and host ticks run at 960 kHz, so a millisecond is 960 ticks.
constexpr double kTicksPerSecond = 960000.0;
constexpr double kTicksPerMs = 960.0;

// later − earlier > span, without overflowing for the "never" sentinel.
bool MoreThanAfter(int64_t later, int64_t earlier, int64_t span) {
    // Widened to 128 bits: with earlier at the int64 minimum and later at 0, the difference is
    // 2^63, above any span, instead of wrapping.
    return static_cast<__int128>(later) - earlier > span;
}

void LogLine(const std::string& line) {
    try {
        utils::CWLogManager::Log(0, line.c_str(), line.size());
    } catch (const std::exception&) {
        // ASCII always converts.
    }
}

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

}  // namespace

CSyncSampleFilter::CSyncSampleFilter(int64_t host_base_ns, HostClockNs clock, int model_tag)
    : clock_(std::move(clock)),
      host_base_ns_(host_base_ns),
      model_(kMaxDeviationTicks, kMaxPoints, kOutlierLimit, kFitThreshold, kMissLimit, model_tag) {}

std::string CSyncSampleFilter::OnSample(uint64_t camera_ticks, int64_t request_ns,
                                        int64_t response_ns) {
    const int64_t rtt_ns = response_ns - request_ns;
    // Garbage camera times count as discarded but leave the previous camera time, the model and
    // the round-trip statistics untouched.
    if (camera_ticks > kMaxCameraTicks) {
        ++counters_.total;
        ++counters_.discarded;
        ++counters_.since_update;
        ++counters_.discarded_since_update;
        return StatisticsText(camera_ticks, request_ns);
    }
    Sample sample;
    sample.camera_ticks = static_cast<int64_t>(camera_ticks);
    // The camera answered, as far as the host can tell, halfway through the
    // round trip.
    sample.host_ticks = NsToTicks(request_ns + rtt_ns / 2 - host_base_ns_);

    // A backward step restarts the fit, but the sample itself still goes on to the barrier test
    // and may start the new model.
    if (has_previous_ && sample.camera_ticks < previous_camera_ticks_) {
        LogLine("QStreamSession::onSynchroPacketReady: timestamp go backwards - current=" +
                std::to_string(sample.camera_ticks) +
                ", previous=" + std::to_string(previous_camera_ticks_));
        ResetModel();
    }

    if (rtt_ns > BarrierNs(level_)) {
        Fail(sample, rtt_ns);
    } else {
        Pass(sample, rtt_ns);
    }

    ++counters_.total;
    has_previous_ = true;
    previous_camera_ticks_ = sample.camera_ticks;
    stats_.rtt_min_ns = std::min(stats_.rtt_min_ns, rtt_ns);
    stats_.rtt_max_ns = std::max(stats_.rtt_max_ns, rtt_ns);
    ++stats_.rtt_count;
    stats_.rtt_sum_ns += static_cast<double>(rtt_ns);
    // The error is taken after the sample was fed, so a passing sample is compared with a line it
    // helped shape; failing samples are measured too.
    if (model_.n() > 0) {
        const int64_t error =
            (sample.host_ticks - sample.camera_ticks) - model_.predict(sample.camera_ticks);
        stats_.error_min_ticks = std::min(stats_.error_min_ticks, error);
        stats_.error_max_ticks = std::max(stats_.error_max_ticks, error);
        ++stats_.error_count;
        stats_.error_sum_ticks += static_cast<double>(error);
    }
    return StatisticsText(camera_ticks, request_ns);
}

void CSyncSampleFilter::Fail(const Sample& failing, int64_t rtt_ns) {
    ++counters_.since_update;
    // Samples beyond even 12 ms are discarded outright. Others get the best level below the
    // current one that they meet: at level 3 (1.5 ms), a 2.5 ms round trip meets level 2 (3 ms)
    // and is queued at 2.
    if (rtt_ns <= BarrierNs(0)) {
        Sample queued = failing;
        queued.level = 0;
        for (int l = level_ - 1; l > 0; --l) {
            if (rtt_ns <= BarrierNs(l)) {
                queued.level = l;
                break;
            }
        }
        queue_.push_back(queued);
        queue_max_level_ = std::max(queue_max_level_, queued.level);
    } else {
        ++counters_.discarded;
        ++counters_.discarded_since_update;
    }
    // Each Relax feeds at least the samples at queue_max_level_ and moves last_pass_ticks_ to the
    // last of them, so the queue shrinks every round; it runs again only if that sample is still
    // over 4 s old.
    while (!queue_.empty() &&
           MoreThanAfter(failing.host_ticks, last_pass_ticks_, kRelaxAfterTicks)) {
        Relax(failing.host_ticks);
    }
}

void CSyncSampleFilter::Relax(int64_t host_ticks) {
    counters_.since_update = queue_.size();
    counters_.passed_since_update = 0;
    counters_.discarded_since_update = 0;
    // The best level some queued sample met becomes the barrier; those samples
    // are fed late, the worse ones before them are given up.
    size_t last_fed = 0;
    uint64_t skipped = 0;
    // Samples below the best level count as discarded only once a later sample is fed; those after
    // the last fed one stay queued and set the next queue_max_level_.
    for (size_t i = 0; i < queue_.size(); ++i) {
        if (queue_[i].level < queue_max_level_) {
            ++skipped;
            continue;
        }
        Feed(queue_[i]);
        ++counters_.passed;
        ++counters_.passed_since_update;
        counters_.discarded += skipped;
        counters_.discarded_since_update += skipped;
        skipped = 0;
        last_fed = i;
    }
    run_start_ticks_ = host_ticks;
    tighter_.clear();
    tighter_min_level_ = kMaxLevel;
    last_tighter_ticks_ = last_pass_ticks_;
    // Queued levels are never above the level they failed, so relaxing never raises the level.
    level_ = queue_max_level_;
    last_pass_ticks_ = queue_[last_fed].host_ticks;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(last_fed) + 1);
    queue_max_level_ = 0;
    for (const Sample& s : queue_)
        queue_max_level_ = std::max(queue_max_level_, s.level);
}

void CSyncSampleFilter::Pass(const Sample& passing, int64_t rtt_ns) {
    last_pass_ticks_ = passing.host_ticks;
    counters_.discarded += queue_.size();
    counters_.discarded_since_update += queue_.size();
    queue_.clear();
    queue_max_level_ = 0;
    if (level_ < kMaxLevel && rtt_ns <= BarrierNs(level_ + 1)) {
        // A gap of more than 1/3 s since the last tighter sample starts a new run; an unbroken run
        // older than 8 s tightens the level first.
        if (MoreThanAfter(passing.host_ticks, last_tighter_ticks_, kRunGapTicks)) {
            run_start_ticks_ = passing.host_ticks;
            tighter_.clear();
            tighter_min_level_ = kMaxLevel;
        } else if (MoreThanAfter(passing.host_ticks, run_start_ticks_, kTightenAfterTicks)) {
            Tighten(passing.host_ticks);
        }
        // Checked again because Tighten may have raised level_. The sample gets the highest level
        // it meets: at level 1, a 2 ms round trip fails 0.75 and 1.5 ms but meets level 2 (3 ms).
        if (level_ < kMaxLevel && rtt_ns <= BarrierNs(level_ + 1)) {
            Sample better = passing;
            better.level = level_ + 1;
            for (int l = kMaxLevel; l > level_ + 1; --l) {
                if (rtt_ns <= BarrierNs(l)) {
                    better.level = l;
                    break;
                }
            }
            tighter_.push_back(better);
            tighter_min_level_ = std::min(tighter_min_level_, better.level);
            last_tighter_ticks_ = passing.host_ticks;
        }
    }
    // Fed after any Tighten, so the restarted model takes the collected samples first and this one
    // last.
    Feed(passing);
    ++counters_.since_update;
    ++counters_.passed;
    ++counters_.passed_since_update;
}

void CSyncSampleFilter::Tighten(int64_t host_ticks) {
    // Every collected sample meets the lowest level among them, so all of them refill the model.
    level_ = tighter_min_level_;
    counters_.since_update = tighter_.size();
    counters_.passed_since_update = tighter_.size();
    counters_.discarded_since_update = 0;
    ResetModel();
    tighter_min_level_ = kMaxLevel;
    // With the minimum in place, the first sample above the new level always starts a fresh run,
    // stamped with the current time rather than its own.
    last_tighter_ticks_ = std::numeric_limits<int64_t>::min();
    std::deque<Sample> earlier;
    earlier.swap(tighter_);
    // The fresh model is refilled from the samples that met the new barrier;
    // those that met a still tighter one start the next run.
    for (const Sample& s : earlier) {
        Feed(s);
        if (s.level <= level_)
            continue;
        if (MoreThanAfter(s.host_ticks, last_tighter_ticks_, kRunGapTicks)) {
            run_start_ticks_ = host_ticks;
            tighter_.clear();
            tighter_min_level_ = kMaxLevel;
        }
        tighter_.push_back(s);
        tighter_min_level_ = std::min(tighter_min_level_, s.level);
        last_tighter_ticks_ = s.host_ticks;
    }
}

void CSyncSampleFilter::Feed(const Sample& sample) {
    const int64_t x = sample.camera_ticks;
    const int64_t y = sample.host_ticks - sample.camera_ticks;
    try {
        // x is camera ticks and y is the host-minus-camera offset, so the slope k is the rate
        // difference that the statistics print as K-1.
        model_.add(x, y);
    } catch (const base::CLinearCorrectionModel::CReset&) {
        // The data no longer fits the line: start a new one from this point
        // rather than lose it.
        ResetModel();
        model_.add(x, y);
    }
}

// Every restart, whatever its cause, counts as a timescale reset and raises the flag the session
// collects.
void CSyncSampleFilter::ResetModel() {
    model_.reset();
    ++counters_.timescale_resets;
    time_mapping_reset_ = true;
}

void CSyncSampleFilter::OnInputDisconnected() {
    ResetModel();
    has_previous_ = false;
}

void CSyncSampleFilter::Restart() {
    ResetModel();
    has_previous_ = false;
    ResetStatistics();
}

bool CSyncSampleFilter::TakeTimeMappingReset() {
    return std::exchange(time_mapping_reset_, false);
}

CSyncSampleFilter::Terms CSyncSampleFilter::terms() const {
    Terms terms;
    // n() is 0 after reset() until the next add, so a model waiting to restart reports no fit.
    terms.has_fit = model_.n() > 0;
    if (terms.has_fit) {
        terms.x0 = model_.x0();
        terms.y0 = model_.y0();
        terms.k = model_.k();
        terms.a = model_.a();
    }
    return terms;
}

std::string CSyncSampleFilter::StatisticsText(uint64_t camera_ticks, int64_t request_ns) const {
    const auto ms = [](double ns) { return ns / 1e6; };
    const double rtt_avg_ns =
        stats_.rtt_count > 0 ? stats_.rtt_sum_ns / static_cast<double>(stats_.rtt_count) : 0.0;
    const bool any_rtt = stats_.rtt_count > 0;
    std::string text;
    text += "timestamp_sec=" + Format("%.6f", static_cast<double>(camera_ticks) / kTicksPerSecond);
    text += "\nrequest_host_time_sec=" + Format("%.6f", static_cast<double>(request_ns) / 1e9);
    text +=
        "\nnow_host_time_sec=" + Format("%.6f", clock_ ? static_cast<double>(clock_()) / 1e9 : 0.0);
    text += "\n\nround_trip_time_msec: min=" +
            Format("%.6f", any_rtt ? ms(static_cast<double>(stats_.rtt_min_ns)) : 0.0);
    text += ", max=" + Format("%.6f", any_rtt ? ms(static_cast<double>(stats_.rtt_max_ns)) : 0.0);
    text += ", avg=" + Format("%.6f", ms(rtt_avg_ns));
    text += ", filter_barrier=" + Format("%.2f", ms(static_cast<double>(BarrierNs(level_))));
    text += "\nsample points - overall (since barrier update): total=" +
            std::to_string(counters_.total) + " (" + std::to_string(counters_.since_update) +
            "), passed=" + std::to_string(counters_.passed) + " (" +
            std::to_string(counters_.passed_since_update) +
            "), discarded=" + std::to_string(counters_.discarded) + " (" +
            std::to_string(counters_.discarded_since_update) + ")";
    text += "\n\ntimescale_resets=" + std::to_string(counters_.timescale_resets) + "\n\n";
    if (model_.n() == 0) {
        text += "timescale: NONE";
        return text;
    }
    const bool any_error = stats_.error_count > 0;
    // Y0 is the offset at camera time 0, y0 + a − k·x0, in ticks before the division into seconds.
    const double y0_ticks = static_cast<double>(model_.y0()) + model_.a() -
                            model_.k() * static_cast<double>(model_.x0());
    text += "timescale: Y0_sec=" + Format("%.6f", y0_ticks / kTicksPerSecond);
    text += ", K-1=" + Format("%.6e", model_.k());
    // sigma2 is in ticks squared: 921,600 gives a root of 960 ticks, printed as 1 ms; a negative
    // value is clamped to 0 first.
    text += ", dy_msec=" + Format("%.6f", std::sqrt(std::max(0.0, model_.sigma2())) / kTicksPerMs);
    text += ", N=" + std::to_string(model_.n());
    text +=
        "\nsync_error_msec: min=" +
        Format("%.6f", any_error ? static_cast<double>(stats_.error_min_ticks) / kTicksPerMs : 0.0);
    text +=
        ", max=" +
        Format("%.6f", any_error ? static_cast<double>(stats_.error_max_ticks) / kTicksPerMs : 0.0);
    text += ", avg=" +
            Format("%.6f", any_error ? stats_.error_sum_ticks /
                                           static_cast<double>(stats_.error_count) / kTicksPerMs
                                     : 0.0);
    return text;
}

}  // namespace transport

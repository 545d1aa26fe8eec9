#pragma once
// Incoming bitrate over the time the connection has been running, and over
// the last reporting period.

#include <cstdint>

#include "webcam/base/thread_annotations.h"

namespace mvtp {

class BitrateMeter {
public:
    void Start(int64_t now_ns);
    void Pause(int64_t now_ns);
    void Add(uint64_t bytes);
    // bytes × 8 ÷ (running seconds × 1000); 0 before any running time.
    uint64_t RateKbps(int64_t now_ns) const;
    // The same over the running time since the previous call (since Start for
    // the first), so a stream that stopped reads 0 instead of an average that
    // only slowly decays.
    uint64_t TakePeriodRateKbps(int64_t now_ns);

private:
    mutable transport::Mutex mutex_;  // terminal
    uint64_t bytes_ ORVO_GUARDED_BY(mutex_) = 0;
    int64_t running_ns_ ORVO_GUARDED_BY(mutex_) = 0;
    bool paused_ ORVO_GUARDED_BY(mutex_) = true;
    int64_t started_ns_ ORVO_GUARDED_BY(mutex_) = 0;
    uint64_t period_start_bytes_ ORVO_GUARDED_BY(mutex_) = 0;
    int64_t period_start_running_ns_ ORVO_GUARDED_BY(mutex_) = 0;
};

}  // namespace mvtp

/*
 * Counts received bytes against running time only. Pause banks the open span and Start opens a new
 * one. Both rates add any open span up to the time they are given, and every member takes the one
 * mutex.
 */
#include "webcam/transport/bitrate_meter.h"

namespace mvtp {

void BitrateMeter::Start(int64_t now_ns) {
    transport::MutexLock lock(mutex_);
    if (!paused_)
        return;
    paused_ = false;
    started_ns_ = now_ns;
}

void BitrateMeter::Pause(int64_t now_ns) {
    transport::MutexLock lock(mutex_);
    if (paused_)
        return;
    paused_ = true;
    running_ns_ += now_ns - started_ns_;
}

void BitrateMeter::Add(uint64_t bytes) {
    transport::MutexLock lock(mutex_);
    bytes_ += bytes;
}

namespace {

// E.g. 1,000,000 bytes over 10^9 ns gives 8·10^6·10^6 / 10^9 = 8000 kbit/s; the 128-bit product
// keeps large byte counts from overflowing.
uint64_t Kbps(uint64_t bytes, int64_t running_ns) {
    if (running_ns <= 0)
        return 0;
    // bits per millisecond is kbit/s
    return static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * 8 * 1000000 /
                                 static_cast<uint64_t>(running_ns));
}

}  // namespace

uint64_t BitrateMeter::RateKbps(int64_t now_ns) const {
    transport::MutexLock lock(mutex_);
    return Kbps(bytes_, running_ns_ + (paused_ ? 0 : now_ns - started_ns_));
}

uint64_t BitrateMeter::TakePeriodRateKbps(int64_t now_ns) {
    transport::MutexLock lock(mutex_);
    const int64_t running = running_ns_ + (paused_ ? 0 : now_ns - started_ns_);
    // Both differences are taken against the marks that the previous call left.
    const uint64_t rate = Kbps(bytes_ - period_start_bytes_, running - period_start_running_ns_);
    period_start_bytes_ = bytes_;
    period_start_running_ns_ = running;
    return rate;
}

}  // namespace mvtp

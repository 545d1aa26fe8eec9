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

uint64_t BitrateMeter::RateKbps(int64_t now_ns) const {
    transport::MutexLock lock(mutex_);
    const int64_t running = running_ns_ + (paused_ ? 0 : now_ns - started_ns_);
    if (running <= 0)
        return 0;
    // bits per millisecond is kbit/s
    return static_cast<uint64_t>(static_cast<unsigned __int128>(bytes_) * 8 * 1000000 /
                                 static_cast<uint64_t>(running));
}

}  // namespace mvtp

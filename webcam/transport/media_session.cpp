#include "webcam/transport/media_session.h"

#include <algorithm>
#include <limits>

namespace mvtp {
namespace {

// Offsets beyond about 140,000 years say the stream is broken, not late; the
// clamp keeps 1024 of them summable in 64 bits.
constexpr int64_t kOffsetLimitMs = int64_t{1} << 52;

int64_t ClampOffset(__int128 value) {
    return static_cast<int64_t>(std::clamp<__int128>(value, -kOffsetLimitMs, kOffsetLimitMs));
}

// (a - b) / 10^6; 64-bit arithmetic unless the difference does not fit.
int64_t ElapsedMs(int64_t a, int64_t b) {
    int64_t diff = 0;
    if (!__builtin_sub_overflow(a, b, &diff))
        return diff / 1000000;
    return ClampOffset((static_cast<__int128>(a) - b) / 1000000);
}

// value × factor ÷ divisor, on 64 bits while the product fits (every real
// stream), on 128 bits otherwise.
__int128 ScaleMs(int64_t value, uint32_t factor, uint32_t divisor) {
    constexpr int64_t kFast = int64_t{1} << 31;
    if (value > -kFast && value < kFast)
        return value * int64_t{factor} / int64_t{divisor};
    return static_cast<__int128>(value) * factor / divisor;
}

}  // namespace

MediaSession::MediaSession(uint64_t first_packet, uint32_t session_id, uint32_t timescale)
    : first_packet_(first_packet), session_id_(session_id), timescale_(timescale) {}

void MediaSession::AddSample(int64_t arrival_ns, uint64_t timestamp) {
    if (count_ == 0) {
        first_arrival_ns_ = arrival_ns;
        first_timestamp_ = timestamp;
        if (samples_.empty())
            samples_.resize(kWindowSamples);
    }
    Sample sample;
    sample.arrival_offset_ms =
        std::clamp(ElapsedMs(arrival_ns, first_arrival_ns_), -kOffsetLimitMs, kOffsetLimitMs);
    if (timescale_ != 0) {
        // The difference of two stream timestamps, read as signed.
        const auto ticks = static_cast<int64_t>(timestamp - first_timestamp_);
        sample.timestamp_offset_ms = ClampOffset(ScaleMs(ticks, 1000, timescale_));
    }
    if (count_ == kWindowSamples) {
        const Sample& dropped = samples_[oldest_];
        sum_timestamp_offsets_ms_ -= dropped.timestamp_offset_ms;
        sum_arrival_offsets_ms_ -= dropped.arrival_offset_ms;
        samples_[oldest_] = sample;
        oldest_ = (oldest_ + 1) % kWindowSamples;
    } else {
        samples_[(oldest_ + count_) % kWindowSamples] = sample;
        ++count_;
    }
    sum_timestamp_offsets_ms_ += sample.timestamp_offset_ms;
    sum_arrival_offsets_ms_ += sample.arrival_offset_ms;
}

uint64_t MediaSession::MediaTimeAt(int64_t local_ns) const {
    if (count_ == 0)
        return std::numeric_limits<uint64_t>::max();
    const auto count = static_cast<int64_t>(count_);
    const int64_t offset_ms = ClampOffset(
        static_cast<__int128>(ElapsedMs(local_ns, first_arrival_ns_) -
                              sum_arrival_offsets_ms_ / count + sum_timestamp_offsets_ms_ / count));
    // A local time before the first arrival can reach below timestamp 0:
    // clamp instead of wrapping to a huge "due" time.
    const __int128 media =
        static_cast<__int128>(first_timestamp_) + ScaleMs(offset_ms, timescale_, 1000);
    return static_cast<uint64_t>(std::clamp<__int128>(
        media, 0, static_cast<__int128>(std::numeric_limits<uint64_t>::max())));
}

}  // namespace mvtp

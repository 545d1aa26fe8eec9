/*
 * Widens truncated wire numbers against the space's last accepted value by trying three 64-bit
 * candidates. The space moves forward only when the widening lands ahead.
 */
#include "webcam/transport/sequence_number.h"

namespace mvtp {

NumberSpace::Fit NumberSpace::Widen(uint64_t wire, unsigned width_bytes, uint64_t* value) const {
    if (width_bytes >= 8) {
        *value = wire;
        return wire > last_ ? Fit::kAhead : Fit::kBehind;
    }
    const uint64_t mask = WidthMask(width_bytes);
    const uint64_t range = mask + 1;
    const uint64_t half = range / 2;
    const uint64_t n = wire & mask;

    // Example at width 1 with last 0x1F0: wire 0x05 gives candidates 0x105, 0x205 and 0x005, and
    // only 0x205 lies within 128 ahead, so it is taken.
    const uint64_t same_epoch = (last_ & ~mask) | n;
    // In the top epoch this wraps to a small value, which fits neither window below.
    const uint64_t next_epoch = same_epoch + range;
    // The lowest epoch has no predecessor, so the next epoch stands in.
    const uint64_t prev_epoch = last_ > mask ? same_epoch - range : next_epoch;
    const uint64_t candidates[3] = {same_epoch, next_epoch, prev_epoch};

    for (const uint64_t c : candidates) {
        if (c >= last_ && c - last_ <= half) {
            *value = c;
            return Fit::kAhead;
        }
    }
    const uint64_t floor = last_ < half ? 0 : last_ - half;
    for (const uint64_t c : candidates) {
        if (c >= floor && c < last_) {
            *value = c;
            return Fit::kBehind;
        }
    }
    *value = n;
    // With last 0 and wire 0x90 at width 1, no candidate lies within 128 either way, so 0x90 comes
    // back unchanged.
    return Fit::kNone;
}

uint64_t NumberSpace::Extend(uint64_t wire, unsigned width_bytes) {
    uint64_t value = 0;
    if (Widen(wire, width_bytes, &value) == Fit::kAhead)
        last_ = value;
    return value;
}

uint64_t NumberSpace::Peek(uint64_t wire, unsigned width_bytes) const {
    uint64_t value = 0;
    Widen(wire, width_bytes, &value);
    return value;
}

}  // namespace mvtp

#pragma once
// MVTP numbers travel truncated to 1..8 bytes. Each number space keeps the
// last value it accepted and widens every wire number to the 64-bit value
// nearest to it: at most half the wire range ahead (accepted, moves the
// space forward) or behind (a late number, returned without moving it).

#include <cstdint>

namespace mvtp {

// `width_bytes` bytes of ones; widths above 8 are treated as 8.
constexpr uint64_t WidthMask(unsigned width_bytes) {
    return width_bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width_bytes)) - 1;
}

class NumberSpace {
public:
    NumberSpace() = default;
    explicit NumberSpace(uint64_t last) : last_(last) {}

    // Widens `wire` (a number of `width_bytes` bytes) and moves the space
    // forward when it lies ahead. A number that fits neither way is returned
    // as it came. At width 8 nothing is truncated: the number is returned and
    // the space keeps the larger of the two.
    uint64_t Extend(uint64_t wire, unsigned width_bytes);

    // The same widening without moving the space.
    uint64_t Peek(uint64_t wire, unsigned width_bytes) const;

    uint64_t last() const { return last_; }

private:
    enum class Fit { kAhead, kBehind, kNone };
    Fit Widen(uint64_t wire, unsigned width_bytes, uint64_t* value) const;

    uint64_t last_ = 0;
};

}  // namespace mvtp

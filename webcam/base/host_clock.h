#pragma once
// Monotonic host time in nanoseconds over the performance counter.

#include <cstdint>

class HostClock {
public:
    // Throws std::runtime_error("QueryPerformanceFrequency Fail").
    HostClock();

    // Nanoseconds; throws std::runtime_error("QueryPerformanceCounter Fail").
    int64_t now() const;

    // counter × 10^9 / frequency, with the ratio reduced so the product stays
    // in range for a counter of many days.
    int64_t ToNanoseconds(int64_t counter) const { return counter * numerator_ / denominator_; }

private:
    int64_t numerator_ = 1;
    int64_t denominator_ = 1;
};

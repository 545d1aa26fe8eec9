/*
 * Converts the performance counter to nanoseconds: the constructor reduces the ratio
 * 10^9/frequency once, and now() reads the counter and scales it by that ratio.
 */
#include "webcam/base/host_clock.h"

#include <numeric>
#include <stdexcept>

#include "platform/performance_counter.h"

HostClock::HostClock() {
    int64_t frequency = 0;
    if (!platform::QueryPerformanceFrequency(&frequency) || frequency <= 0) {
        throw std::runtime_error("QueryPerformanceFrequency Fail");
    }
    constexpr int64_t kNanosPerSecond = 1000000000;
    // E.g. a 10,000,000 Hz counter gives gcd 10,000,000, so numerator 100 and denominator 1.
    const int64_t gcd = std::gcd(kNanosPerSecond, frequency);
    numerator_ = kNanosPerSecond / gcd;
    denominator_ = frequency / gcd;
}

int64_t HostClock::now() const {
    int64_t counter = 0;
    if (!platform::QueryPerformanceCounter(&counter)) {
        throw std::runtime_error("QueryPerformanceCounter Fail");
    }
    return ToNanoseconds(counter);
}

/*
 * Reports CLOCK_MONOTONIC in nanoseconds with a fixed frequency of 1000000000, so a counter
 * difference divided by the frequency gives seconds.
 */
#include "platform/performance_counter.h"

#include <time.h>

namespace platform {

bool QueryPerformanceFrequency(int64_t* frequency) {
    *frequency = 1000000000;
    return true;
}

bool QueryPerformanceCounter(int64_t* counter) {
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    *counter = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return true;
}

}  // namespace platform

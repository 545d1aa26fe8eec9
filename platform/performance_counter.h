#pragma once
// QueryPerformanceCounter / QueryPerformanceFrequency over CLOCK_MONOTONIC.

#include <cstdint>

namespace platform {

bool QueryPerformanceFrequency(int64_t* frequency);
bool QueryPerformanceCounter(int64_t* counter);

}  // namespace platform

#pragma once
// OutputDebugStringW and the native thread id.

#include <cstdint>
#include <string>

namespace platform {

// Writes one line to the debugger output (standard error here).
void OutputDebugString(const std::string& utf8_line);

// The kernel's id of the calling thread.
uint64_t CurrentThreadId();

}  // namespace platform

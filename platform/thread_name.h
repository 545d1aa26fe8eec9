#pragma once
// Names the calling thread for debuggers and crash reports. The system keeps
// at most 15 characters; a longer name is cut.

namespace platform {

void SetCurrentThreadName(const char* name);

}  // namespace platform

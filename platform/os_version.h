#pragma once
// RtlGetVersion stand-in.

#include <string>

namespace platform {

struct OsVersion {
    bool available = false;
    int major = -1;       // the kernel's major version
    std::string release;  // the kernel release text, as uname gives it
};

OsVersion QueryOsVersion();

}  // namespace platform

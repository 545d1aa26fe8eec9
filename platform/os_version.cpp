/*
 * Fills an OsVersion from uname; if uname fails, available stays false and major stays -1.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace platform {

OsVersion QueryOsVersion() {
    OsVersion v;
    utsname u{};
    if (::uname(&u) != 0)
        return v;
    v.available = true;
    // atoi reads only the leading digits of the release text, so a release starting "6.8.0" gives
    // major 6.
    v.major = std::atoi(u.release);
    v.release = u.release;
    return v;
}

}  // namespace platform

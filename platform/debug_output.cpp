/*
 * Sends debug lines to standard error, retrying partial writes and EINTR until the line is written
 * or another error drops the rest, and reads the kernel thread id via gettid.
 */
#include "platform/debug_output.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void OutputDebugString(const std::string& utf8_line) {
    const char* p = utf8_line.data();
    size_t left = utf8_line.size();
    // One write per line keeps lines of different threads apart.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

uint64_t CurrentThreadId() {
    return static_cast<uint64_t>(::syscall(SYS_gettid));
}

}  // namespace platform

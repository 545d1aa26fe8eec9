/*
 * Turns SIGTERM, SIGINT and SIGHUP into single bytes written to a non-blocking, close-on-exec
 * self-pipe whose read end callers poll. The first call creates the pipe and installs the
 * handlers. Every call returns the same read end, which is -1 if pipe creation failed.
 */
#include "platform/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

int g_pipe[2] = {-1, -1};

// The handler saves and restores errno because write can change it under the interrupted code. The
// write end is non-blocking, so a full pipe drops the byte instead of hanging the handler.
void OnTerminationSignal(int sig) {
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int TerminationSignalFd() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction sa {};
        sa.sa_handler = OnTerminationSignal;
        sigemptyset(&sa.sa_mask);
        // With SA_RESTART, system calls that the signal interrupts are restarted instead of
        // failing with EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGHUP, &sa, nullptr);
    });
    return g_pipe[0];
}

}  // namespace platform

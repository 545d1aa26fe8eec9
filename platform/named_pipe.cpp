/*
 * Implements the pipe round trip over a non-blocking Unix SOCK_SEQPACKET socket. CallNamedPipe
 * maps the pipe name to a socket path with NamedPipeSocketPath, then connects, sends and receives
 * in three loops that share one absolute deadline. RemainingMs and WaitFor turn that deadline into
 * poll time-outs, so each blocking point waits only for the time still left. The socket is held in
 * a UniqueFd and closed on every return.
 */
#include "platform/named_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/unix_socket.h"

namespace platform {
namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";

// A server whose listen queue is full refuses at once; it is busy, not gone,
// so the connect is repeated after this pause until the time-out.
constexpr auto kBusyRetryPause = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 so that a passed deadline makes poll return at once; a negative time-out would
    // make it wait forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline. 1 ready, 0 timed out, -1 error.
int WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, RemainingMs(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        // 0 is a time-out and -1 an error, with errno left for the caller to read.
        if (rc <= 0)
            return rc;
        return 1;
    }
}

}  // namespace

std::string NamedPipeSocketPath(const std::string& pipe_name) {
    const size_t prefix_length = sizeof(kPipePrefix) - 1;
    if (pipe_name.compare(0, prefix_length, kPipePrefix) != 0)
        return std::string();
    const std::string name = pipe_name.substr(prefix_length);
    // The three-character set includes NUL, so an embedded zero byte, which would cut the path
    // short, is refused.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        return std::string();
    }
    return PipeDir() + "/" + name;
}

bool CallNamedPipe(const std::string& pipe_name, const void* request, size_t request_size,
                   void* answer, size_t answer_capacity, size_t* answer_size, uint32_t timeout_ms,
                   uint32_t* error) {
    *answer_size = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string path = NamedPipeSocketPath(pipe_name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path plus the terminating NUL that the memcpy below copies.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        *error = path.empty() ? kErrorFileNotFound : kErrorInvalidParameter;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd fd;
    for (;;) {
        // Each attempt opens a fresh socket. EAGAIN means the listener's queue is full, and the
        // connect is retried every 10 ms until the deadline; any other error, such as nobody
        // listening, ends the call.
        fd = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) {
            *error = ErrorFromErrno(errno);
            return false;
        }
        int rc = 0;
        do {
            rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        } while (rc != 0 && errno == EINTR);
        if (rc == 0)
            break;
        if (errno != EAGAIN) {
            *error = ErrorFromErrno(errno);
            return false;
        }
        if (RemainingMs(deadline) == 0) {
            *error = kErrorSemTimeout;
            return false;
        }
        std::this_thread::sleep_for(kBusyRetryPause);
    }

    for (;;) {
        // A SEQPACKET send goes out as one whole packet or not at all. MSG_NOSIGNAL turns a closed
        // peer into an EPIPE error instead of a signal.
        const ssize_t sent = ::send(fd.get(), request, request_size, MSG_NOSIGNAL);
        if (sent >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            *error = ErrorFromErrno(errno);
            return false;
        }
        const int ready = WaitFor(fd.get(), POLLOUT, deadline);
        if (ready <= 0) {
            *error = ready == 0 ? kErrorSemTimeout : ErrorFromErrno(errno);
            return false;
        }
    }

    for (;;) {
        // MSG_TRUNC makes recv report the message's real length.
        const ssize_t got = ::recv(fd.get(), answer, answer_capacity, MSG_TRUNC);
        // Example: with a 64-byte buffer and a 100-byte answer, recv returns 100, the buffer holds
        // the first 64 bytes, and the call fails with kErrorMoreData.
        if (got > 0) {
            const size_t length = static_cast<size_t>(got);
            if (length > answer_capacity) {
                *answer_size = answer_capacity;
                *error = kErrorMoreData;
                return false;
            }
            *answer_size = length;
            *error = kErrorSuccess;
            return true;
        }
        // Zero bytes means the server shut the connection without sending anything.
        if (got == 0) {
            *error = kErrorBrokenPipe;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            *error = ErrorFromErrno(errno);
            return false;
        }
        const int ready = WaitFor(fd.get(), POLLIN, deadline);
        if (ready <= 0) {
            *error = ready == 0 ? kErrorSemTimeout : ErrorFromErrno(errno);
            return false;
        }
    }
}

}  // namespace platform

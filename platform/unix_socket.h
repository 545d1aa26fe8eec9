#pragma once
// Unix domain sockets for the stand-ins of Windows device handles and pipes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class SocketType { kStream, kSeqPacket };

// Connects to the socket at `path`. Paths longer than sun_path allows are
// reached through their folder's descriptor. On failure returns an invalid fd
// and stores errno in *err.
UniqueFd ConnectUnix(const std::string& path, SocketType type, int* err);

// Binds and listens at `path` (an old socket file there is replaced). The
// socket file is created with exactly `mode` and, with `group` >= 0, that
// group: both are set on the socket before it is bound, never by path
// afterwards, so nothing a link points to can be touched (the group needs
// the right to change groups, as root has). The fd is non-blocking and
// close-on-exec; `backlog` connections may wait to be accepted.
UniqueFd ListenUnix(const std::string& path, SocketType type, unsigned mode, int* err,
                    long group = -1, int backlog = 16);

// Blocking full transfers on a stream socket; false with errno on failure or
// on end of stream (errno ECONNRESET then).
bool SendAll(int fd, const void* data, size_t size, int* err);
bool RecvAll(int fd, void* data, size_t size, int* err);

void SetNonBlocking(int fd, bool on);

}  // namespace platform

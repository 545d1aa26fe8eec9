/*
 * Owns descriptors and provides Unix domain socket helpers: connecting, listening, full sends and
 * receives, and switching O_NONBLOCK. ConnectUnix and ListenUnix both build their address through
 * MakeAddress. MakeAddress may open a folder descriptor that must stay open through the connect or
 * bind, so each caller holds it in a local UniqueFd until it returns. ListenUnix sets the socket
 * file's mode and group by briefly changing the process umask and the thread's file-system group
 * around bind.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

// Closes any descriptor already held before adopting fd. The default of -1 simply closes and
// empties the holder.
void UniqueFd::Reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {

// SOCK_CLOEXEC is always added, which keeps these descriptors out of exec'd children.
int SockType(SocketType type) {
    return (type == SocketType::kStream ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC;
}

// Fills `addr` for `path`. A path too long for sun_path is addressed through
// /proc/self/fd/<dir fd>/<name>; `dir_fd` then holds that folder open until
// the caller has bound or connected.
bool MakeAddress(const std::string& path, sockaddr_un* addr, UniqueFd* dir_fd, int* err) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The comparison is strict so the terminating NUL, copied as size()+1 bytes, still fits.
    if (path.size() < sizeof(addr->sun_path)) {
        std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
        return true;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *err = ENAMETOOLONG;
        return false;
    }
    // For example, "/a/b/sock" splits into folder "/a/b" and name "sock", and "/sock" keeps "/" as
    // its folder.
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) {
        *err = errno;
        return false;
    }
    // For example, a folder descriptor 7 gives "/proc/self/fd/7/sock". This alias must itself fit
    // in sun_path, or the call fails with ENAMETOOLONG.
    const std::string alias = "/proc/self/fd/" + std::to_string(d.get()) + "/" + name;
    if (alias.size() >= sizeof(addr->sun_path)) {
        *err = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr->sun_path, alias.c_str(), alias.size() + 1);
    *dir_fd = std::move(d);
    return true;
}

}  // namespace

UniqueFd ConnectUnix(const std::string& path, SocketType type, int* err) {
    sockaddr_un addr;
    UniqueFd dir_fd;
    if (!MakeAddress(path, &addr, &dir_fd, err))
        return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SockType(type), 0));
    if (!fd.valid()) {
        *err = errno;
        return UniqueFd();
    }
    int rc = 0;
    // connect is retried while a signal interrupts it. Any other failure returns errno in *err.
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *err = errno;
        return UniqueFd();
    }
    return fd;
}

UniqueFd ListenUnix(const std::string& path, SocketType type, unsigned mode, int* err, long group,
                    int backlog) {
    sockaddr_un addr;
    UniqueFd dir_fd;
    if (!MakeAddress(path, &addr, &dir_fd, err))
        return UniqueFd();
    // The listening socket is created non-blocking and close-on-exec, as the header states.
    UniqueFd fd(::socket(AF_UNIX, SockType(type) | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *err = errno;
        return UniqueFd();
    }
    // Linux creates the socket file with the socket's own mode less the
    // umask, and with the binding thread's file-system group.
    if (::fchmod(fd.get(), mode & 07777) != 0) {
        *err = errno;
        return UniqueFd();
    }
    ::unlink(addr.sun_path);
    // Results are kept inside the locked block and acted on only after the umask and group are
    // restored, so every path restores both.
    int bind_rc = 0;
    int bind_err = 0;
    {
        // The umask is the process's: other binds here must not interleave.
        // Files other threads create meanwhile get at most the bits `mode`
        // already allows.
        static std::mutex umask_mutex;
        const std::lock_guard<std::mutex> lock(umask_mutex);
        // The umask hides the bits outside mode. For example, mode 0660 gives umask 0117, so bind
        // creates the file as 0660.
        const mode_t old_umask = ::umask(static_cast<mode_t>(~mode & 0777));
        // The file-system group is per thread, so this changes no other thread.
        const long old_group = group >= 0 ? ::syscall(SYS_setfsgid, static_cast<gid_t>(group)) : -1;
        // setfsgid returns the previous id even when it refuses a change. A second call with -1
        // changes nothing and reads back the current group, which shows whether the switch took.
        const bool group_set =
            group < 0 || ::syscall(SYS_setfsgid, static_cast<gid_t>(-1)) == group;
        if (group_set) {
            bind_rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            bind_err = errno;
        } else {
            // Without the right to change groups, the bind is refused with EPERM, so no file is
            // created under the wrong group.
            bind_rc = -1;
            bind_err = EPERM;
        }
        if (group >= 0)
            ::syscall(SYS_setfsgid, static_cast<gid_t>(old_group));
        ::umask(old_umask);
    }
    if (bind_rc != 0) {
        *err = bind_err;
        return UniqueFd();
    }
    // A failed listen also removes the socket file that bind just created.
    if (::listen(fd.get(), backlog) != 0) {
        *err = errno;
        ::unlink(addr.sun_path);
        return UniqueFd();
    }
    return fd;
}

bool SendAll(int fd, const void* data, size_t size, int* err) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. A short send
        // advances through the buffer, and the loop repeats until all bytes are out.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool RecvAll(int fd, void* data, size_t size, int* err) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return false;
        }
        // A recv result of 0 means the peer closed before all size bytes arrived. That end of
        // stream is reported as ECONNRESET, so callers see one error for both cases.
        if (n == 0) {
            *err = ECONNRESET;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads the file status flags, then writes them back with O_NONBLOCK set or cleared. A failed read
// leaves the flags untouched and reports nothing.
void SetNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return;
    ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

}  // namespace platform

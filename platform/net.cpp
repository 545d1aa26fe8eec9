/*
 * Wraps BSD sockets, getaddrinfo, poll, recvmmsg and eventfd behind the program's own constants
 * and a byte-array SocketAddress. File-local helpers translate families, socket types, getaddrinfo
 * flags and poll bits between the caller's values and the OS values, in both directions. The
 * address helpers read the family from the first bytes of the buffer and use memcpy to copy whole
 * sockaddr_in or sockaddr_in6 structs in and out. Most calls return a success flag or a count and
 * store errno in *err only on failure. DatagramBatch and WakeEvent own their OS resources and
 * release them in their destructors.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::net {

// The errno values that callers compare an *err result against.
const int kErrWouldBlock = EAGAIN;
const int kErrConnectionRefused = ECONNREFUSED;
const int kErrInterrupted = EINTR;
const int kErrBadDescriptor = EBADF;
const int kErrNoDevice = ENODEV;
const int kErrInvalidArgument = EINVAL;
const int kErrNotSocket = ENOTSOCK;

// The address helpers copy exactly these many bytes into and out of SocketAddress, so the layouts
// are pinned here.
static_assert(sizeof(sockaddr_in) == 16, "IPv4 socket address layout");
static_assert(sizeof(sockaddr_in6) == 28, "IPv6 socket address layout");

namespace {

int ToOsFamily(int32_t family) {
    switch (family) {
        case kAfInet:
            return AF_INET;
        case kAfInet6:
            return AF_INET6;
        default:
            // An unknown family becomes AF_UNSPEC, which in getaddrinfo hints means any family.
            return AF_UNSPEC;
    }
}

int32_t FromOsFamily(int family) {
    switch (family) {
        case AF_INET:
            return kAfInet;
        case AF_INET6:
            return kAfInet6;
        default:
            return kAfUnspec;
    }
}

int ToOsSocketType(int32_t type) {
    switch (type) {
        case kSockStream:
            return SOCK_STREAM;
        case kSockDgram:
            return SOCK_DGRAM;
        default:
            // Other types pass through unchanged as plain numbers.
            return type;
    }
}

int32_t FromOsSocketType(int type) {
    switch (type) {
        case SOCK_STREAM:
            return kSockStream;
        case SOCK_DGRAM:
            return kSockDgram;
        default:
            return type;
    }
}

struct FlagPair {
    int32_t win;
    int os;
};
// Each row pairs a caller flag bit with its getaddrinfo flag. Both directions walk this same
// table, so a bit with no row is dropped.
constexpr FlagPair kAiFlags[] = {
    {kAiPassive, AI_PASSIVE},         {0x2, AI_CANONNAME},
    {kAiNumericHost, AI_NUMERICHOST}, {kAiNumericServ, AI_NUMERICSERV},
    {kAiAddrConfig, AI_ADDRCONFIG},   {kAiV4Mapped, AI_V4MAPPED},
};

// Example: kAiPassive | kAiNumericHost gives AI_PASSIVE | AI_NUMERICHOST.
int ToOsAiFlags(int32_t flags) {
    int os = 0;
    for (const auto& f : kAiFlags) {
        if (flags & f.win)
            os |= f.os;
    }
    return os;
}

int32_t FromOsAiFlags(int flags) {
    int32_t win = 0;
    for (const auto& f : kAiFlags) {
        if (flags & f.os)
            win |= f.win;
    }
    return win;
}

// Each caller bit requests two OS bits. Error, hang-up and invalid-descriptor states are never
// requested, because poll reports them anyway; FromOsPollEvents maps them back.
short ToOsPollEvents(int16_t events) {
    short os = 0;
    if (events & kPollRdNorm)
        os |= POLLIN | POLLRDNORM;
    if (events & kPollRdBand)
        os |= POLLRDBAND | POLLPRI;
    if (events & kPollWrNorm)
        os |= POLLOUT | POLLWRNORM;
    return os;
}

int16_t FromOsPollEvents(short os) {
    int16_t win = 0;
    if (os & (POLLIN | POLLRDNORM))
        win |= kPollRdNorm;
    if (os & (POLLRDBAND | POLLPRI))
        win |= kPollRdBand;
    if (os & (POLLOUT | POLLWRNORM))
        win |= kPollWrNorm;
    if (os & POLLERR)
        win |= kPollErr;
    if (os & POLLHUP)
        win |= kPollHup;
    if (os & POLLNVAL)
        win |= kPollNval;
    return win;
}

const sockaddr* AsSockaddr(const SocketAddress& a) {
    return reinterpret_cast<const sockaddr*>(a.bytes.data());
}

// Read with memcpy from the first bytes, where Linux keeps the family field. A buffer shorter than
// that field counts as AF_UNSPEC.
sa_family_t FamilyOf(const uint8_t* address, size_t length) {
    if (length < sizeof(sa_family_t))
        return AF_UNSPEC;
    sa_family_t family = 0;
    std::memcpy(&family, address, sizeof(family));
    return family;
}

}  // namespace

int Resolve(const char* host, const char* service, const ResolveHints* hints,
            std::vector<ResolvedAddress>* out) {
    out->clear();
    addrinfo os_hints;
    std::memset(&os_hints, 0, sizeof(os_hints));
    if (hints != nullptr) {
        os_hints.ai_flags = ToOsAiFlags(hints->flags);
        os_hints.ai_family = ToOsFamily(hints->family);
        // A zero socket type stays 0, meaning any type, instead of going through the mapping.
        os_hints.ai_socktype = hints->socket_type == 0 ? 0 : ToOsSocketType(hints->socket_type);
        os_hints.ai_protocol = hints->protocol;
    }
    addrinfo* list = nullptr;
    // Without hints, getaddrinfo gets null and uses its defaults. A non-zero return is an EAI_
    // code, passed straight back for ResolveErrorText.
    const int rc = ::getaddrinfo(host, service, hints != nullptr ? &os_hints : nullptr, &list);
    if (rc != 0)
        return rc;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        ResolvedAddress entry;
        entry.flags = FromOsAiFlags(ai->ai_flags);
        entry.family = FromOsFamily(ai->ai_family);
        entry.socket_type = FromOsSocketType(ai->ai_socktype);
        entry.protocol = ai->ai_protocol;
        // Each entry keeps the raw sockaddr bytes at the length getaddrinfo gave; the list is
        // freed only after every entry is copied.
        const auto* bytes = reinterpret_cast<const uint8_t*>(ai->ai_addr);
        entry.address.assign(bytes, bytes + ai->ai_addrlen);
        out->push_back(std::move(entry));
    }
    ::freeaddrinfo(list);
    return 0;
}

std::string ResolveErrorText(int code) {
    // EAI_SYSTEM puts the real cause in errno, so this must be called before anything else changes
    // errno.
    if (code == EAI_SYSTEM)
        return ErrorText(errno);
    return ::gai_strerror(code);
}

std::string ErrorText(int err) {
    char buffer[256] = {};
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(err, buffer, sizeof(buffer));
    return text != nullptr ? std::string(text) : std::string();
}

int32_t AddressFamily(const uint8_t* address, size_t length) {
    return FromOsFamily(FamilyOf(address, length));
}

std::string AddressText(const uint8_t* address, size_t length) {
    const sa_family_t family = FamilyOf(address, length);
    // Only the address is formatted; the port and the IPv6 scope id are left out. A buffer too
    // short for its family's struct gives an empty string.
    if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof(in));
        char text[22] = {};
        if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)) == nullptr)
            return {};
        return text;
    }
    if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof(in6));
        char text[65] = {};
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text)) == nullptr)
            return {};
        return text;
    }
    return {};
}

bool AddressFromText(int32_t family, const std::string& text, uint16_t port, SocketAddress* out) {
    *out = SocketAddress{};
    if (family == kAfInet) {
        sockaddr_in in;
        std::memset(&in, 0, sizeof(in));
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) != 1)
            return false;
        std::memcpy(out->bytes.data(), &in, sizeof(in));
        out->length = sizeof(in);
        return true;
    }
    if (family == kAfInet6) {
        sockaddr_in6 in6;
        std::memset(&in6, 0, sizeof(in6));
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) != 1)
            return false;
        std::memcpy(out->bytes.data(), &in6, sizeof(in6));
        out->length = sizeof(in6);
        return true;
    }
    return false;
}

// Copies only the family's struct size, 16 or 28 bytes, and drops any trailing bytes. Other
// families or shorter input return false and leave out empty.
bool CopyAddress(const uint8_t* address, size_t length, SocketAddress* out) {
    *out = SocketAddress{};
    const sa_family_t family = FamilyOf(address, length);
    size_t size = 0;
    if (family == AF_INET)
        size = sizeof(sockaddr_in);
    if (family == AF_INET6)
        size = sizeof(sockaddr_in6);
    if (size == 0 || length < size)
        return false;
    std::memcpy(out->bytes.data(), address, size);
    out->length = static_cast<uint32_t>(size);
    return true;
}

// An address that is neither IPv4 nor IPv6 has port 0.
uint16_t AddressPort(const SocketAddress& address) {
    const sa_family_t family = FamilyOf(address.bytes.data(), address.length);
    if (family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address.bytes.data(), sizeof(in));
        return ntohs(in.sin_port);
    }
    if (family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address.bytes.data(), sizeof(in6));
        return ntohs(in6.sin6_port);
    }
    return 0;
}

// The struct is copied out, one field is changed, and it is copied back; other families are left
// untouched.
void SetAddressPort(SocketAddress* address, uint16_t port) {
    const sa_family_t family = FamilyOf(address->bytes.data(), address->length);
    if (family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address->bytes.data(), sizeof(in));
        in.sin_port = htons(port);
        std::memcpy(address->bytes.data(), &in, sizeof(in));
    } else if (family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address->bytes.data(), sizeof(in6));
        in6.sin6_port = htons(port);
        std::memcpy(address->bytes.data(), &in6, sizeof(in6));
    }
}

void SetAddressScopeId(SocketAddress* address, uint32_t scope_id) {
    if (FamilyOf(address->bytes.data(), address->length) != AF_INET6)
        return;
    sockaddr_in6 in6;
    std::memcpy(&in6, address->bytes.data(), sizeof(in6));
    in6.sin6_scope_id = scope_id;
    std::memcpy(address->bytes.data(), &in6, sizeof(in6));
}

// if_nametoindex gives 0 for an unknown interface name.
uint32_t InterfaceIndex(const std::string& name) {
    return ::if_nametoindex(name.c_str());
}

int OpenSocket(int32_t family, int32_t socket_type, int32_t protocol, int* err) {
    // SOCK_CLOEXEC is OR'ed into the type so the descriptor is closed across exec. On failure this
    // returns -1 with errno in *err.
    const int fd =
        ::socket(ToOsFamily(family), ToOsSocketType(socket_type) | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        *err = errno;
    return fd;
}

void CloseSocket(int fd) {
    if (fd >= 0)
        ::close(fd);
}

bool Bind(int fd, const SocketAddress& address, int* err) {
    if (::bind(fd, AsSockaddr(address), address.length) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

bool Connect(int fd, const SocketAddress& address, int* err) {
    int rc = 0;
    do {
        rc = ::connect(fd, AsSockaddr(address), address.length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *err = errno;
        return false;
    }
    return true;
}

bool LocalAddress(int fd, SocketAddress* out, int* err) {
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        *err = errno;
        return false;
    }
    // A socket of any other family, such as a Unix socket, fails with EAFNOSUPPORT.
    if (!CopyAddress(reinterpret_cast<const uint8_t*>(&storage), length, out)) {
        *err = EAFNOSUPPORT;
        return false;
    }
    return true;
}

bool SetNonBlocking(int fd, int* err) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

bool SetReuseAddress(int fd, bool on, int* err) {
    const int value = on ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

// Clears O_NONBLOCK and sets SO_RCVTIMEO. Example: 2500 ms becomes 2 s and 500000 µs; 0 means a
// receive never times out.
bool SetBlockingWithReceiveTimeout(int fd, int timeout_ms, int* err) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *err = errno;
        return false;
    }
    timeval timeout;
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = (timeout_ms % 1000) * 1000;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

bool SetReceiveBufferSize(int fd, int bytes, int* err) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

int64_t Send(int fd, const void* data, size_t size, int* err, bool never_block) {
    // never_block makes only this one call non-blocking through MSG_DONTWAIT and leaves the
    // descriptor's mode unchanged.
    const int flags = MSG_NOSIGNAL | (never_block ? MSG_DONTWAIT : 0);
    ssize_t n = 0;
    do {
        n = ::send(fd, data, size, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        *err = errno;
    // Returns -1 with *err set on failure; otherwise the bytes sent, which on a stream socket may
    // be fewer than size.
    return n;
}

int64_t Recv(int fd, void* buffer, size_t capacity, int* err) {
    ssize_t n = 0;
    do {
        n = ::recv(fd, buffer, capacity, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        *err = errno;
    return n;
}

int64_t SendTo(int fd, const void* data, size_t size, const SocketAddress& to, int* err) {
    ssize_t n = 0;
    do {
        n = ::sendto(fd, data, size, MSG_NOSIGNAL, AsSockaddr(to), to.length);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        *err = errno;
    return n;
}

int64_t RecvFrom(int fd, void* buffer, size_t capacity, SocketAddress* from, int* err) {
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    ssize_t n = 0;
    do {
        n = ::recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&storage), &length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *err = errno;
        return n;
    }
    // The datagram is still returned when the sender is not IPv4 or IPv6; *from is then left
    // zeroed.
    if (from != nullptr && !CopyAddress(reinterpret_cast<const uint8_t*>(&storage), length, from)) {
        *from = SocketAddress{};
    }
    return n;
}

// Message i reads into buffer i through vectors[i]. msg_name stays null after the memset, so
// sender addresses are not collected.
struct DatagramBatch::Headers {
    mmsghdr messages[kMaxCount];
    iovec vectors[kMaxCount];
};

// count is clipped to kMaxCount, and each buffer must hold capacity bytes.
DatagramBatch::DatagramBatch(uint8_t* const* buffers, size_t capacity, size_t count)
    : headers_(new Headers), count_(std::min(count, kMaxCount)) {
    std::memset(headers_, 0, sizeof(Headers));
    for (size_t i = 0; i < count_; ++i) {
        headers_->vectors[i].iov_base = buffers[i];
        headers_->vectors[i].iov_len = capacity;
        headers_->messages[i].msg_hdr.msg_iov = &headers_->vectors[i];
        headers_->messages[i].msg_hdr.msg_iovlen = 1;
    }
}

DatagramBatch::~DatagramBatch() {
    delete headers_;
}

int DatagramBatch::Receive(int fd, bool wait, int* err) {
    // MSG_WAITFORONE blocks until one datagram arrives, then takes whatever else is queued without
    // waiting; otherwise the call returns at once. No datagram, or an interrupt, gives 0 instead
    // of an error.
    const int flags = wait ? MSG_WAITFORONE : MSG_DONTWAIT;
    const int n = ::recvmmsg(fd, headers_->messages, static_cast<unsigned>(count_), flags, nullptr);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        *err = errno;
        return -1;
    }
    return n;
}

size_t DatagramBatch::size(size_t i) const {
    // The length the kernel stored for message i during the last Receive; it means something only
    // for i below that call's return value.
    return headers_->messages[i].msg_len;
}

int Poll(PollEntry* entries, size_t count, int timeout_ms, int* err) {
    // Up to 64 entries are converted on the stack; a larger count uses a heap vector.
    constexpr size_t kStackEntries = 64;
    pollfd stack_fds[kStackEntries];
    std::vector<pollfd> heap_fds;
    pollfd* fds = stack_fds;
    if (count > kStackEntries) {
        heap_fds.resize(count);
        fds = heap_fds.data();
    }
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].fd;
        fds[i].events = ToOsPollEvents(entries[i].events);
        fds[i].revents = 0;
    }
    // Returns the number of entries with events, or 0 on time-out. revents are copied back only
    // when poll succeeds.
    const int rc = ::poll(fds, count, timeout_ms);
    if (rc < 0) {
        *err = errno;
        return rc;
    }
    for (size_t i = 0; i < count; ++i)
        entries[i].revents = FromOsPollEvents(fds[i].revents);
    return rc;
}

// A non-blocking counter that starts at 0. If eventfd fails, fd_ stays negative and Signal and
// Drain do nothing.
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0)
        ::close(fd_);
}

void WakeEvent::Signal() {
    if (fd_ < 0)
        return;
    const uint64_t one = 1;
    // A full counter (EAGAIN) is still readable, which is all a signal means.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof(one));
}

void WakeEvent::Drain() {
    if (fd_ < 0)
        return;
    // Reading an eventfd returns the whole counter and resets it to 0, so one Drain clears any
    // number of Signals. On a zero counter the non-blocking read fails at once.
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof(value));
}

int WaitReadable(int fd, int timeout_ms, int* err) {
    pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0) {
        // An interrupted wait is reported as a time-out, 0.
        if (errno == EINTR)
            return 0;
        *err = errno;
        return -1;
    }
    // Returns 1 whenever poll reports any event for the fd, including an error or a hang-up.
    return rc > 0 ? 1 : 0;
}

}  // namespace platform::net

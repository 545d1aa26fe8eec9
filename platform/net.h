#pragma once
// Windows Sockets over BSD sockets. Callers speak the Windows values of the
// constants below (address families, resolver flags, poll events), so the
// transport reads the same on both systems; this layer translates them.
// Error numbers are errno values and their texts strerror's, which is what
// the socket code logs on this system.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::net {

// Address families, socket types and protocols (Windows values).
inline constexpr int32_t kAfUnspec = 0;
inline constexpr int32_t kAfInet = 2;
inline constexpr int32_t kAfInet6 = 23;
inline constexpr int32_t kSockStream = 1;
inline constexpr int32_t kSockDgram = 2;
inline constexpr int32_t kIpprotoTcp = 6;
inline constexpr int32_t kIpprotoUdp = 17;

// getaddrinfo flags (Windows values).
inline constexpr int32_t kAiPassive = 0x1;
inline constexpr int32_t kAiNumericHost = 0x4;
inline constexpr int32_t kAiNumericServ = 0x8;
inline constexpr int32_t kAiAddrConfig = 0x400;
inline constexpr int32_t kAiV4Mapped = 0x800;

// WSAPoll events (Windows values).
inline constexpr int16_t kPollErr = 0x1;
inline constexpr int16_t kPollHup = 0x2;
inline constexpr int16_t kPollNval = 0x4;
inline constexpr int16_t kPollWrNorm = 0x10;
inline constexpr int16_t kPollRdNorm = 0x100;
inline constexpr int16_t kPollRdBand = 0x200;

// errno values the callers tell apart.
extern const int kErrWouldBlock;
extern const int kErrConnectionRefused;
extern const int kErrInterrupted;
extern const int kErrBadDescriptor;
extern const int kErrNoDevice;
extern const int kErrInvalidArgument;
extern const int kErrNotSocket;

// A socket address as the system lays it out (IPv4 or IPv6; at most 28 bytes).
struct SocketAddress {
    std::array<uint8_t, 28> bytes{};
    uint32_t length = 0;
};

// One entry of a getaddrinfo result, with Windows-valued family and flags.
struct ResolvedAddress {
    int32_t flags = 0;
    int32_t family = kAfUnspec;
    int32_t socket_type = 0;
    int32_t protocol = 0;
    std::vector<uint8_t> address;  // the entry's socket address bytes
};

struct ResolveHints {
    int32_t flags = 0;
    int32_t family = kAfUnspec;
    int32_t socket_type = 0;
    int32_t protocol = 0;
};

// getaddrinfo. Returns 0 or the resolver's error code (see ResolveErrorText).
// `host` or `service` may be null. `hints` null means no hints.
int Resolve(const char* host, const char* service, const ResolveHints* hints,
            std::vector<ResolvedAddress>* out);
std::string ResolveErrorText(int code);

// strerror's text for an errno value.
std::string ErrorText(int err);

// Address helpers. Family of the bytes (kAfUnspec when unknown).
int32_t AddressFamily(const uint8_t* address, size_t length);
// inet_ntop of the address part; empty for a family other than IPv4/IPv6.
std::string AddressText(const uint8_t* address, size_t length);
// inet_pton of `text` in `family`, with `port`; false when the text does not parse.
bool AddressFromText(int32_t family, const std::string& text, uint16_t port, SocketAddress* out);
bool CopyAddress(const uint8_t* address, size_t length, SocketAddress* out);
uint16_t AddressPort(const SocketAddress& address);
void SetAddressPort(SocketAddress* address, uint16_t port);
void SetAddressScopeId(SocketAddress* address, uint32_t scope_id);
// if_nametoindex; 0 when there is no such interface.
uint32_t InterfaceIndex(const std::string& name);

// Socket calls. Each returns false (or -1) on failure with errno in *err.
// New descriptors are close-on-exec.
int OpenSocket(int32_t family, int32_t socket_type, int32_t protocol, int* err);
void CloseSocket(int fd);
bool Bind(int fd, const SocketAddress& address, int* err);
bool Connect(int fd, const SocketAddress& address, int* err);
bool LocalAddress(int fd, SocketAddress* out, int* err);
bool SetNonBlocking(int fd, int* err);
bool SetReuseAddress(int fd, bool on, int* err);
bool SetReceiveBufferSize(int fd, int bytes, int* err);
// Clears O_NONBLOCK and bounds every blocking receive by `timeout_ms`
// (SO_RCVTIMEO): a receive that waits that long reports kErrWouldBlock.
bool SetBlockingWithReceiveTimeout(int fd, int timeout_ms, int* err);

// send/recv on a connected socket; sendto/recvfrom on an unconnected one.
// Non-blocking sockets report kErrWouldBlock when nothing is waiting.
// `never_block` makes one send non-blocking on a blocking socket.
int64_t Send(int fd, const void* data, size_t size, int* err, bool never_block = false);
int64_t Recv(int fd, void* buffer, size_t capacity, int* err);
int64_t SendTo(int fd, const void* data, size_t size, const SocketAddress& to, int* err);
int64_t RecvFrom(int fd, void* buffer, size_t capacity, SocketAddress* from, int* err);

// Receives several datagrams in one call (recvmmsg) into up to 64 buffers
// whose message headers are prepared once. Without `wait` only what is
// already queued is taken; with it a blocking socket waits for the first
// datagram (up to its receive timeout) and then takes what else is queued.
// Longer datagrams than a buffer are cut.
class DatagramBatch {
public:
    static constexpr size_t kMaxCount = 64;
    // `buffers[i]` has room for `capacity` bytes; at most kMaxCount are used.
    DatagramBatch(uint8_t* const* buffers, size_t capacity, size_t count);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Returns the number received, 0 when nothing came (time-out or
    // interruption), -1 on an error with errno in *err. size(i) is the
    // length of datagram i of the last call.
    int Receive(int fd, bool wait, int* err);
    size_t size(size_t i) const;
    size_t count() const { return count_; }

private:
    struct Headers;
    Headers* headers_ = nullptr;
    size_t count_ = 0;
};

// WSAPoll. Events in Windows values.
struct PollEntry {
    int32_t fd = -1;
    int16_t events = 0;
    int16_t revents = 0;
};
int Poll(PollEntry* entries, size_t count, int timeout_ms, int* err);

// An eventfd that a poll can watch beside its sockets: Signal() makes it
// readable (kPollRdNorm) until Drain(), so a thread blocked in Poll wakes at
// once when another thread changes what it should watch or asks it to stop.
class WakeEvent {
public:
    WakeEvent();  // fd() is negative when the system refused the descriptor
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    int fd() const { return fd_; }
    void Signal();
    void Drain();

private:
    int fd_ = -1;
};

// Waits until `fd` is readable (or has an error to report). 1 ready, 0 time-out,
// -1 error with errno in *err.
int WaitReadable(int fd, int timeout_ms, int* err);

}  // namespace platform::net

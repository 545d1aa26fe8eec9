/*
 * Turns NT-style device interface paths into stream socket paths under the device root, and runs
 * the open handshake and framed control calls over that socket. Open connects, sets five-second
 * send and receive time-outs and reads a 4-byte status before the handle becomes valid. Each
 * Control call holds the handle's mutex for the whole request and reply, so calls from several
 * threads never interleave on the stream. A send, receive or framing failure closes the socket,
 * and later calls on that handle report the device as not connected.
 */
#include "platform/device_io.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/byte_io.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/unix_socket.h"

namespace platform {
namespace {

// A device that stops answering must not hang the writer threads forever; a
// call that times out leaves the stream out of step, so the handle is dropped.
constexpr int kReplyTimeoutMs = 5000;

// Replies larger than this are not from a sane device.
constexpr uint32_t kMaxReply = 64u * 1024u * 1024u;

// A missing or refusing socket means the device does not exist, and permission errors mean access
// denied. Anything else is a general failure.
uint32_t ConnectError(int err) {
    switch (err) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        default:
            return kErrorGenFailure;
    }
}

}  // namespace

struct DeviceHandle::Impl {
    std::mutex mutex;
    UniqueFd fd;  // guarded by mutex
};

std::string DeviceSocketPath(const QString& interface_path, const std::string& root) {
    QString rel = interface_path;
    if (rel.startsWith(QStringLiteral("\\??\\")))
        rel.remove(0, 4);
    rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return root + "/" + rel.toStdString();
}

DeviceHandle::DeviceHandle() = default;
DeviceHandle::~DeviceHandle() = default;
DeviceHandle::DeviceHandle(DeviceHandle&&) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&&) noexcept = default;

DeviceHandle DeviceHandle::Open(const QString& interface_path, uint32_t* error) {
    DeviceHandle handle;
    int err = 0;
    UniqueFd fd =
        ConnectUnix(DeviceSocketPath(interface_path, DeviceRoot()), SocketType::kStream, &err);
    if (!fd.valid()) {
        *error = ConnectError(err);
        return handle;
    }
    // 5000 ms gives {5 s, 0 us}; the setsockopt results are not checked.
    timeval tv{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    uint8_t status_bytes[4] = {};
    if (!RecvAll(fd.get(), status_bytes, sizeof(status_bytes), &err)) {
        *error = kErrorGenFailure;
        return handle;
    }
    // A nonzero status is the device's refusal, passed to the caller as the error; the socket
    // closes when fd goes out of scope.
    const uint32_t status = GetU32At(status_bytes);
    if (status != 0) {
        *error = status;
        return handle;
    }
    handle.impl_ = std::make_unique<Impl>();
    handle.impl_->fd = std::move(fd);
    *error = 0;
    return handle;
}

bool DeviceHandle::valid() const {
    return impl_ != nullptr;
}

bool DeviceHandle::Control(uint32_t code, const void* in, uint32_t in_size, void* out,
                           uint32_t out_capacity, uint32_t* bytes_returned, uint32_t* error) {
    *bytes_returned = 0;
    if (!impl_) {
        *error = kErrorInvalidHandle;
        return false;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->fd.valid()) {
        *error = kErrorDeviceNotConnected;
        return false;
    }
    const int fd = impl_->fd.get();
    int err = 0;

    std::vector<uint8_t> head;
    head.reserve(12);
    ByteWriter w(&head);
    // The length counts the code and capacity words plus the input: 100 input bytes give 108.
    w.WriteU32(8 + in_size);
    w.WriteU32(code);
    w.WriteU32(out_capacity);
    // The input goes straight from the caller's buffer: pictures are not copied.
    if (!SendAll(fd, head.data(), head.size(), &err) ||
        (in_size > 0 && !SendAll(fd, in, in_size, &err))) {
        impl_->fd.Reset();
        *error = kErrorDeviceNotConnected;
        return false;
    }

    uint8_t reply_head[8] = {};
    if (!RecvAll(fd, reply_head, sizeof(reply_head), &err)) {
        impl_->fd.Reset();
        *error = kErrorDeviceNotConnected;
        return false;
    }
    const uint32_t length = GetU32At(reply_head);
    const uint32_t status = GetU32At(reply_head + 4);
    // This is checked before any output is read, so a reply larger than the caller's buffer never
    // overruns it. The stream is out of step then, so the socket is dropped.
    if (length < 4 || length > kMaxReply || length - 4 > out_capacity) {
        impl_->fd.Reset();
        *error = kErrorDeviceNotConnected;
        return false;
    }
    const uint32_t out_size = length - 4;
    if (out_size > 0 && !RecvAll(fd, out, out_size, &err)) {
        impl_->fd.Reset();
        *error = kErrorDeviceNotConnected;
        return false;
    }
    // The output has already been read, so the stream stays in step. A device error keeps the
    // connection open and leaves *bytes_returned at zero.
    if (status != 0) {
        *error = status;
        return false;
    }
    *bytes_returned = out_size;
    *error = 0;
    return true;
}

void DeviceHandle::Close() {
    impl_.reset();
}

}  // namespace platform

/*
 * Cuts the reader socket's byte stream into records, where each record is a u32 length followed by
 * that many bytes. Progress lives in buffer_ and filled_, so a record split across several calls
 * resumes where it stopped. Receive keeps going until the socket is drained, the callback says
 * stop, the peer closes, or an error occurs.
 */
#include "tools/vdev-reader/record_receiver.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "orvo-devhost/vdev/records.h"
#include "platform/byte_io.h"

namespace vdev_reader {
namespace {

// A picture is a header and its planes, which together are at most the
// largest picture a device takes.
constexpr uint64_t kMaxRecordLength =
    vdev::kFrameHeaderSize + uint64_t{vdev::kLargestPictureDataSize};

}  // namespace

RecordReceiver::Status RecordReceiver::Receive(
    int fd, const std::function<bool(const uint8_t*, size_t)>& on_record, std::string* error) {
    for (;;) {
        size_t wanted = 4;
        // Once the 4 length bytes are in, the target grows to the whole record: a length of 10
        // gives wanted 14.
        if (filled_ >= 4) {
            const uint32_t length = platform::GetU32At(buffer_.data());
            // Checked before resizing, so a bad length never causes a large allocation; zero is
            // refused as well.
            if (length == 0 || length > kMaxRecordLength) {
                *error = "the device sent a record of " + std::to_string(length) + " bytes";
                return Status::kFailed;
            }
            wanted = 4 + static_cast<size_t>(length);
        }
        // The buffer only grows and keeps the size of the largest record seen so far.
        if (buffer_.size() < wanted)
            buffer_.resize(wanted);
        if (filled_ == wanted) {
            // Reset before the callback, so a record is never delivered twice and a stop leaves
            // the next call starting on a fresh length.
            filled_ = 0;
            if (!on_record(buffer_.data() + 4, wanted - 4))
                return Status::kStopped;
            continue;
        }
        const ssize_t n = ::recv(fd, buffer_.data() + filled_, wanted - filled_, MSG_DONTWAIT);
        if (n == 0)
            return Status::kClosed;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Status::kDrained;
            *error = std::string("reading from the device failed: ") + std::strerror(errno);
            return Status::kFailed;
        }
        filled_ += static_cast<size_t>(n);
    }
}

}  // namespace vdev_reader

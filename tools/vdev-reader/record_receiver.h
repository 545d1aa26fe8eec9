#pragma once
// Splits the reader socket's byte stream (u32 length | record, repeated) into
// records, without blocking.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vdev_reader {

class RecordReceiver {
public:
    enum class Status {
        kDrained,  // the socket has nothing more for now
        kStopped,  // the callback asked to stop
        kClosed,   // the device closed the connection
        kFailed,   // a socket error or a length no device sends; *error says which
    };

    // Receives what the non-blocking socket `fd` holds and calls `on_record`
    // for every complete record; `on_record` returns false to stop.
    Status Receive(int fd, const std::function<bool(const uint8_t*, size_t)>& on_record,
                   std::string* error);

private:
    std::vector<uint8_t> buffer_;  // u32 length | record, as it arrives
    size_t filled_ = 0;
};

}  // namespace vdev_reader

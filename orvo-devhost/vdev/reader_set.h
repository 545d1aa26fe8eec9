#pragma once
// The readers of one virtual device: the stand-ins for applications that use
// the camera or microphone. Each reader connects, sends u32 requested picture
// height, and from then on receives every completed record as
// u32 length | record. A slow reader loses whole records from its bounded
// queue; nothing here ever blocks on a reader.
//
// Used only on the device's service thread.

#include <poll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "orvo-devhost/vdev/control_handler.h"
#include "platform/unix_socket.h"

namespace vdev {

// One completed record, framed, shared by every reader queue that holds it.
using FramedRecord = std::shared_ptr<const std::vector<uint8_t>>;

class ReaderSet {
public:
    // `queue_limit`: records a reader may have waiting, the one on the wire included.
    explicit ReaderSet(size_t queue_limit);

    // Accepts every connection waiting on `listen_fd` and reads any
    // handshakes that have arrived, without blocking.
    void AcceptPending(int listen_fd);

    // Poll entries for every reader connection, in the order HandlePollResults expects.
    void AppendPollEntries(std::vector<pollfd>* entries) const;

    // Handles the results for the entries AppendPollEntries produced, which
    // start at `entries`: handshakes, disconnects and queued output.
    void HandlePollResults(const pollfd* entries, size_t count);

    // Brings the reader list up to date with what has already happened on
    // the sockets: connections waiting, handshakes sent, readers gone.
    // Called before the status words are computed and before a record is
    // handed out, so both reflect every reader that connected before.
    void Refresh(int listen_fd);

    // Queues the record for every reader that has sent its handshake and
    // sends what the sockets take now.
    void Broadcast(const FramedRecord& record);

    ReaderSummary Summary() const;

    // Records readers lost because their queue was full.
    uint64_t dropped_records() const { return dropped_records_; }

private:
    struct Reader {
        platform::UniqueFd fd;
        std::array<uint8_t, 4> handshake{};
        size_t handshake_bytes = 0;
        uint32_t requested_height = 0;
        // Order in which readers completed their handshake; 0 before that.
        uint64_t registration = 0;
        std::deque<FramedRecord> queue;
        size_t front_bytes_sent = 0;  // of queue.front(), already on the wire
        bool gone = false;
    };

    static bool Registered(const Reader& reader) { return reader.registration != 0; }
    void ReadFrom(Reader* reader);
    void Flush(Reader* reader);
    void RemoveGone();

    size_t queue_limit_;
    std::vector<std::unique_ptr<Reader>> readers_;
    uint64_t next_registration_ = 1;
    uint64_t dropped_records_ = 0;
};

}  // namespace vdev

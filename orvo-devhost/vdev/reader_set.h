#pragma once
// The readers of one virtual device: the stand-ins for applications that use
// the camera or microphone. Each reader connects, sends u32 requested picture
// height, and from then on receives every completed record as
// u32 length | record. A slow reader loses whole records from its bounded
// queue; nothing here ever blocks on a reader. The set is bounded too: at
// most `max_readers` connections (a later one is closed at once), and a
// connection that has not sent its height within the handshake time is
// closed, so no local user can pile up descriptors or memory here.
//
// Used only on the device's service thread.

#include <poll.h>

#include <array>
#include <chrono>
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
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // Records a reader may have waiting that have not started on the
        // wire; a record partly sent is always finished first. 1 keeps only
        // the newest.
        size_t queue_limit = 1;
        size_t max_readers = 16;
        std::chrono::milliseconds handshake_timeout{2000};
    };

    explicit ReaderSet(const Limits& limits);

    // Accepts every connection waiting on `listen_fd` and reads any
    // handshakes that have arrived, without blocking. Connections beyond the
    // reader limit are accepted and closed at once (the listener must not stay
    // readable). Returns false when accepting failed for want of descriptors
    // or memory: the caller should stop watching the listener for a moment
    // instead of waking up again at once.
    bool AcceptPending(int listen_fd, Clock::time_point now);

    // Closes connections whose handshake time has run out; returns the next
    // moment one will (Clock::time_point::max() when none).
    Clock::time_point ExpireHandshakes(Clock::time_point now);

    // Poll entries for every reader connection, in the order HandlePollResults expects.
    void AppendPollEntries(std::vector<pollfd>* entries) const;

    // Handles the results for the entries AppendPollEntries produced, which
    // start at `entries`: handshakes, disconnects and queued output.
    void HandlePollResults(const pollfd* entries, size_t count);

    // Brings the reader list up to date with what has already happened on
    // the sockets: connections waiting, handshakes sent, readers gone.
    // Called before the status words are computed and before a record is
    // handed out, so both reflect every reader that connected before.
    void Refresh(int listen_fd, Clock::time_point now);

    // Queues the record for every reader that has sent its handshake and
    // sends what the sockets take now.
    void Broadcast(const FramedRecord& record);

    ReaderSummary Summary() const;

    // Connections held, handshake or not; never above the reader limit.
    size_t connections() const { return readers_.size(); }
    // Records waiting for the reader that waits the most (the one on the
    // wire included); never above the queue limit plus one.
    size_t longest_queue() const;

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
        Clock::time_point handshake_deadline{};
        std::deque<FramedRecord> queue;
        size_t front_bytes_sent = 0;  // of queue.front(), already on the wire
        bool gone = false;
    };

    static bool Registered(const Reader& reader) { return reader.registration != 0; }
    void ReadFrom(Reader* reader);
    void Flush(Reader* reader);
    void RemoveGone();

    Limits limits_;
    std::vector<std::unique_ptr<Reader>> readers_;
    uint64_t next_registration_ = 1;
    uint64_t dropped_records_ = 0;
};

}  // namespace vdev

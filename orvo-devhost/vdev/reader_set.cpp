/*
 * Tracks one device's reader connections without ever blocking. AcceptPending and ReadFrom take
 * new connections and their four-byte height handshakes. Broadcast queues shared framed records
 * for each registered reader, Flush writes what each socket accepts, and HandlePollResults
 * continues both when poll reports a socket ready. Readers are marked gone by reads, writes or
 * expired handshakes, then removed together by RemoveGone, which every public mutating call runs
 * before returning. Poll entries and readers_ share one order, so no reader may be added or
 * removed between AppendPollEntries and HandlePollResults.
 */
#include "orvo-devhost/vdev/reader_set.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/byte_io.h"

namespace vdev {
namespace {

// These events mean the peer closed or the socket failed. They are handled by reading, which sees
// end of stream or an error and marks the reader gone.
constexpr short kHangupEvents = POLLHUP | POLLERR | POLLRDHUP;

}  // namespace

ReaderSet::ReaderSet(const Limits& limits) : limits_(limits) {
    // A queue limit of 0 is raised to 1, so a registered reader always keeps the newest record.
    limits_.queue_limit = std::max<size_t>(limits_.queue_limit, 1);
}

bool ReaderSet::AcceptPending(int listen_fd, Clock::time_point now) {
    bool can_accept = true;
    for (;;) {
        platform::UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            // Interrupted calls and connections aborted before acceptance do not end the loop.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // EMFILE, ENFILE, ENOBUFS, ENOMEM: the connection stays queued and
            // the listener readable until something is freed.
            can_accept = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        // Gone readers are removed first, so they do not count against max_readers.
        RemoveGone();
        if (readers_.size() >= limits_.max_readers)
            continue;  // closed here: the device has all the readers it takes
        auto reader = std::make_unique<Reader>();
        reader->fd = std::move(fd);
        reader->handshake_deadline = now + limits_.handshake_timeout;
        // A client that connects and sends its height in one go has done both
        // by the time it is accepted.
        ReadFrom(reader.get());
        readers_.push_back(std::move(reader));
    }
    RemoveGone();
    return can_accept;
}

ReaderSet::Clock::time_point ReaderSet::ExpireHandshakes(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& reader : readers_) {
        if (Registered(*reader))
            continue;
        // Registered readers never expire. An unregistered reader whose deadline has passed is
        // marked gone and removed below.
        if (now >= reader->handshake_deadline) {
            reader->gone = true;
        } else {
            next = std::min(next, reader->handshake_deadline);
        }
    }
    RemoveGone();
    return next;
}

size_t ReaderSet::longest_queue() const {
    size_t longest = 0;
    for (const auto& reader : readers_)
        longest = std::max(longest, reader->queue.size());
    return longest;
}

void ReaderSet::AppendPollEntries(std::vector<pollfd>* entries) const {
    for (const auto& reader : readers_) {
        short events = POLLIN | POLLRDHUP;
        if (!reader->queue.empty())
            events |= POLLOUT;
        entries->push_back(pollfd{reader->fd.get(), events, 0});
    }
}

void ReaderSet::HandlePollResults(const pollfd* entries, size_t count) {
    // Only entries with a matching reader are read, which keeps entry i paired with readers_[i].
    const size_t n = std::min(count, readers_.size());
    for (size_t i = 0; i < n; ++i) {
        Reader* reader = readers_[i].get();
        const short revents = entries[i].revents;
        if (revents & (POLLIN | kHangupEvents))
            ReadFrom(reader);
        // A read that marked the reader gone skips the write.
        if (!reader->gone && (revents & POLLOUT))
            Flush(reader);
    }
    RemoveGone();
}

void ReaderSet::Refresh(int listen_fd, Clock::time_point now) {
    std::vector<pollfd> entries;
    AppendPollEntries(&entries);
    if (!entries.empty()) {
        int rc = 0;
        do {
            // A zero timeout only collects what is already ready and never waits.
            rc = ::poll(entries.data(), entries.size(), 0);
        } while (rc < 0 && errno == EINTR);
        if (rc > 0)
            HandlePollResults(entries.data(), entries.size());
    }
    // Accepting comes after polling, since new readers have no entry in this poll. AcceptPending
    // reads their handshakes itself.
    AcceptPending(listen_fd, now);
}

void ReaderSet::Broadcast(const FramedRecord& record) {
    for (const auto& reader : readers_) {
        if (!Registered(*reader))
            continue;
        std::deque<FramedRecord>& queue = reader->queue;
        // Drop the oldest records that have not started on the wire: the
        // reader gets the freshest ones, and the stream stays whole.
        const size_t on_wire = reader->front_bytes_sent > 0 ? 1 : 0;
        while (queue.size() - on_wire >= limits_.queue_limit) {
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(on_wire));
            ++dropped_records_;
        }
        queue.push_back(record);
        Flush(reader.get());
    }
    RemoveGone();
}

ReaderSummary ReaderSet::Summary() const {
    ReaderSummary summary;
    uint64_t newest = 0;
    for (const auto& reader : readers_) {
        // Readers marked gone but not yet removed are not counted.
        if (!Registered(*reader) || reader->gone)
            continue;
        ++summary.count;
        // A larger registration means a later handshake, so the height comes from the reader that
        // completed its handshake last.
        if (reader->registration > newest) {
            newest = reader->registration;
            summary.newest_requested_height = reader->requested_height;
        }
    }
    return summary;
}

void ReaderSet::ReadFrom(Reader* reader) {
    // Readers send nothing after their handshake; later bytes are read only
    // to notice the end of the connection and are dropped.
    uint8_t scratch[256];
    for (;;) {
        uint8_t* target = scratch;
        size_t wanted = sizeof(scratch);
        // Until all four handshake bytes are in, recv reads only into what is left of the
        // handshake array. Any bytes after it go to scratch.
        if (reader->handshake_bytes < reader->handshake.size()) {
            target = reader->handshake.data() + reader->handshake_bytes;
            wanted = reader->handshake.size() - reader->handshake_bytes;
        }
        const ssize_t n = ::recv(reader->fd.get(), target, wanted, MSG_DONTWAIT);
        if (n > 0) {
            if (target != scratch) {
                reader->handshake_bytes += static_cast<size_t>(n);
                if (reader->handshake_bytes == reader->handshake.size()) {
                    reader->requested_height = platform::GetU32At(reader->handshake.data());
                    // next_registration_ starts at 1, so a registered reader never has 0.
                    reader->registration = next_registration_++;
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // n == 0 means the peer closed the connection.
        reader->gone = true;  // end of stream or a socket error
        return;
    }
}

void ReaderSet::Flush(Reader* reader) {
    while (!reader->queue.empty()) {
        const std::vector<uint8_t>& bytes = *reader->queue.front();
        // front_bytes_sent keeps the place of a partial send, so the next Flush resumes mid-record
        // and the framing stays whole.
        const size_t left = bytes.size() - reader->front_bytes_sent;
        const ssize_t n = ::send(reader->fd.get(), bytes.data() + reader->front_bytes_sent, left,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                reader->gone = true;
            // On EAGAIN the rest stays queued, and AppendPollEntries asks for POLLOUT while the
            // queue is non-empty.
            return;
        }
        reader->front_bytes_sent += static_cast<size_t>(n);
        if (reader->front_bytes_sent == bytes.size()) {
            reader->queue.pop_front();
            reader->front_bytes_sent = 0;
        }
    }
}

void ReaderSet::RemoveGone() {
    // Erasing a unique_ptr destroys its Reader, along with that reader's references to queued
    // records.
    readers_.erase(std::remove_if(readers_.begin(), readers_.end(),
                                  [](const std::unique_ptr<Reader>& r) { return r->gone; }),
                   readers_.end());
}

}  // namespace vdev

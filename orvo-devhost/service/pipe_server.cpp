#include "orvo-devhost/service/pipe_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/pipe_protocol.h"
#include "orvo-devhost/service/command_dispatcher.h"
#include "orvo-devhost/service/event_sink.h"

namespace devhost {
namespace {

constexpr unsigned kPipeMode = 0666;

// After an accept() failure that is not about the one client (no descriptors
// left, say), the listener stays readable; waiting this long keeps the loop
// from spinning while the condition lasts.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Connections that may wait in the kernel to be accepted. Callers that find
// the queue full retry until their time-out, so this only has to cover a
// burst between two rounds of the loop.
constexpr int kListenBacklog = 128;

// Connections taken per round of the loop. Callers that keep connecting could
// otherwise keep one round accepting (and making room) for ever, while the
// requests already there wait.
constexpr int kMaxAcceptsPerRound = 16;

// Requests one connection may make. A caller makes one per connection; one
// that keeps sending on the same connection is closed after this many, so it
// has to connect again like everybody else.
constexpr int kMaxRequestsPerConnection = 16;

bool OutOfResources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Whether the client has closed its end (or shut down its sending side): its
// request is then not carried out, as nobody waits for the answer.
bool ClientHasGone(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    int rc = 0;
    do {
        rc = ::poll(&entry, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (entry.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

int PollTimeoutMs(PipeServer::Clock::time_point now, PipeServer::Clock::time_point wake) {
    if (wake == PipeServer::Clock::time_point::max())
        return -1;
    if (wake <= now)
        return 0;
    return static_cast<int>(std::min<int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 60 * 1000));
}

// An identity that only "other" permission bits admit, for a peer whose
// credentials cannot be read.
ClientIdentity Nobody() {
    ClientIdentity nobody;
    nobody.uid = static_cast<uid_t>(-1);
    nobody.gid = static_cast<gid_t>(-1);
    return nobody;
}

ClientIdentity PeerIdentity(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return Nobody();
    ClientIdentity client;
    client.uid = credentials.uid;
    client.gid = credentials.gid;
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            client.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE)
            break;
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    return client;
}

}  // namespace

platform::UniqueFd PipeServer::CreatePipe(const std::string& path, int* err) {
    int probe_err = 0;
    if (platform::ConnectUnix(path, platform::SocketType::kSeqPacket, &probe_err).valid()) {
        *err = EADDRINUSE;
        return platform::UniqueFd();
    }
    return platform::ListenUnix(path, platform::SocketType::kSeqPacket, kPipeMode, err, -1,
                                kListenBacklog);
}

PipeServer::PipeServer(platform::UniqueFd listener, Handler handler, IEventSink* events,
                       std::chrono::milliseconds request_timeout, size_t max_connections)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      events_(events),
      request_timeout_(request_timeout),
      max_connections_(std::max<size_t>(max_connections, 1)),
      buffer_(devpipe::kMaxMessageSize) {}

bool PipeServer::EvictIdlest() {
    Connection* idlest = nullptr;
    for (Connection& connection : connections_) {
        if (connection.closed || connection.state != State::kReading)
            continue;
        if (idlest == nullptr || connection.deadline < idlest->deadline)
            idlest = &connection;
    }
    if (idlest == nullptr)
        return false;
    idlest->closed = true;
    idlest->fd.Reset();  // the descriptor is free for the next accept at once
    return true;
}

void PipeServer::AcceptPending() {
    bool evicted_for_resources = false;
    for (int accepted = 0; accepted < kMaxAcceptsPerRound; ++accepted) {
        size_t open = 0;
        for (const Connection& connection : connections_)
            open += connection.closed ? 0 : 1;
        if (open >= max_connections_ && !EvictIdlest())
            return;  // every connection has a request under way; the rest wait in the kernel
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors: an idle connection makes room once; if that
            // is not enough the listener rests, rather than waking the loop
            // again and again while the condition lasts.
            if (OutOfResources(errno) && !evicted_for_resources && EvictIdlest()) {
                evicted_for_resources = true;
                continue;
            }
            events_->Report(platform::EventType::kError, "Pipe connect error");
            accept_retry_at_ = Clock::now() + kAcceptRetryPause;
            return;
        }
        connections_.emplace_back();
        Connection& connection = connections_.back();
        connection.fd = platform::UniqueFd(fd);
        connection.peer = PeerIdentity(fd);
        connection.deadline = Clock::now() + request_timeout_;
        // A caller sends its request right after connecting: it is usually here.
        Read(&connection);
    }
}

void PipeServer::Read(Connection* connection) {
    // MSG_TRUNC: the real length of a message longer than the buffer.
    const ssize_t n =
        ::recv(connection->fd.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // 0: the client closed, the normal end after its answer (an empty message
    // looks the same and is treated the same).
    if (n <= 0) {
        connection->closed = true;
        return;
    }
    if (++connection->requests > kMaxRequestsPerConnection) {
        connection->closed = true;
        return;
    }
    const size_t size = static_cast<size_t>(n);
    connection->request.assign(
        buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(std::min(size, buffer_.size())));
    // A request longer than a pipe message keeps its real length, so it is
    // answered as too big rather than carried out cut short.
    if (size > buffer_.size())
        connection->request.resize(buffer_.size() + 1);
    connection->state = State::kQueued;
    connection->arrival = next_arrival_++;
}

void PipeServer::Write(Connection* connection) {
    const ssize_t n = ::send(connection->fd.get(), connection->answer.data(),
                             connection->answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;  // the client's buffer is full: wait until its deadline
    if (n < 0 || static_cast<size_t>(n) != connection->answer.size()) {
        connection->closed = true;
        return;
    }
    // A client may send another request on the same connection.
    connection->answer.clear();
    connection->state = State::kReading;
    connection->deadline = Clock::now() + request_timeout_;
}

void PipeServer::CarryOutQueued() {
    bool reported = false;
    for (;;) {
        Connection* next = nullptr;
        for (Connection& connection : connections_) {
            if (!connection.closed && connection.state == State::kQueued &&
                (next == nullptr || connection.arrival < next->arrival)) {
                next = &connection;
            }
        }
        if (next == nullptr)
            return;
        if (ClientHasGone(next->fd.get())) {
            next->closed = true;
            continue;
        }
        // One report per wake of the loop, as the pipe's event is one per
        // wake: a flood of requests does not become a flood of reports.
        if (!reported)
            events_->Report(platform::EventType::kSuccess, "WAIT_OBJECT_0");
        reported = true;
        next->answer = next->request.size() > devpipe::kMaxMessageSize
                           ? devpipe::BuildErrorMessage(kErrorCommandTooBig)
                           : handler_(next->request.data(), next->request.size(), next->peer);
        next->request.clear();
        next->request.shrink_to_fit();
        next->state = State::kWriting;
        next->deadline = Clock::now() + request_timeout_;
        Write(next);
    }
}

bool PipeServer::Run(int stop_event) {
    std::vector<pollfd> entries;
    std::vector<Connection*> polled;
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        bool any_reading = false;
        for (Connection& connection : connections_) {
            if (now >= connection.deadline)
                connection.closed = true;  // the client let its time run out
            if (connection.closed)
                continue;
            wake = std::min(wake, connection.deadline);
            any_reading = any_reading || connection.state == State::kReading;
        }
        connections_.remove_if([](const Connection& c) { return c.closed; });

        // The listener is watched only while a newcomer could be taken;
        // otherwise it would stay readable and the loop would spin.
        bool accepting = now >= accept_retry_at_;
        if (!accepting)
            wake = std::min(wake, accept_retry_at_);
        accepting = accepting && (connections_.size() < max_connections_ || any_reading);

        entries.clear();
        polled.clear();
        entries.push_back(pollfd{stop_event, POLLIN, 0});
        entries.push_back(pollfd{accepting ? listener_.get() : -1, POLLIN, 0});
        for (Connection& connection : connections_) {
            entries.push_back(pollfd{
                connection.fd.get(),
                static_cast<short>(connection.state == State::kWriting ? POLLOUT : POLLIN), 0});
            polled.push_back(&connection);
        }

        const int rc = ::poll(entries.data(), entries.size(), PollTimeoutMs(now, wake));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            events_->Report(platform::EventType::kError, "Pipe error");
            return false;
        }
        if (entries[0].revents != 0) {
            events_->Report(platform::EventType::kSuccess, "--Get pipe stop event");
            return true;
        }
        // Requests that arrived in this round are carried out in the order
        // the connections were made.
        for (size_t i = 0; i < polled.size(); ++i) {
            const short revents = entries[i + 2].revents;
            if (revents == 0)
                continue;
            Connection* connection = polled[i];
            if (connection->state == State::kReading) {
                Read(connection);
            } else if (connection->state == State::kWriting) {
                Write(connection);
            }
        }
        if (entries[1].revents != 0)
            AcceptPending();
        CarryOutQueued();
        connections_.remove_if([](const Connection& c) { return c.closed; });
    }
}

}  // namespace devhost

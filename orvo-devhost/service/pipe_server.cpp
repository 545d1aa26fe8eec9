#include "orvo-devhost/service/pipe_server.h"

#include <poll.h>
#include <sys/socket.h>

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
    return platform::ListenUnix(path, platform::SocketType::kSeqPacket, kPipeMode, err);
}

PipeServer::PipeServer(platform::UniqueFd listener, Handler handler, IEventSink* events,
                       std::chrono::milliseconds client_timeout)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      events_(events),
      client_timeout_(client_timeout),
      request_(devpipe::kMaxMessageSize) {}

void PipeServer::Connect() {
    client_.Reset();
    state_ = State::kConnecting;
    io_pending_ = true;
    pipe_event_set_ = false;
    // A client already waiting in the queue is taken at once ("already connected").
    CompleteConnect();
}

void PipeServer::CompleteConnect() {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            events_->Report(platform::EventType::kError, "Pipe connect error");
            accept_retry_at_ = Clock::now() + kAcceptRetryPause;
        }
        return;  // still Connecting, I/O pending
    }
    client_ = platform::UniqueFd(fd);
    peer_ = PeerIdentity(fd);
    state_ = State::kReading;
    io_pending_ = false;
    pipe_event_set_ = true;
    client_deadline_ = Clock::now() + client_timeout_;
}

void PipeServer::DisconnectAndReconnect() {
    Connect();
}

void PipeServer::Read() {
    // MSG_TRUNC: the real length of a message longer than the buffer.
    const ssize_t n =
        ::recv(client_.get(), request_.data(), request_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        io_pending_ = true;
        return;
    }
    // 0: the client closed, the normal end after its answer (an empty message
    // looks the same and is treated the same).
    if (n <= 0) {
        DisconnectAndReconnect();
        return;
    }
    request_size_ = static_cast<size_t>(n);
    state_ = State::kWriting;
    io_pending_ = false;
    answer_ = request_size_ > request_.size() ? devpipe::BuildErrorMessage(kErrorCommandTooBig)
                                              : handler_(request_.data(), request_size_, peer_);
    Write();
}

void PipeServer::Write() {
    const ssize_t n =
        ::send(client_.get(), answer_.data(), answer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!io_pending_)
            client_deadline_ = Clock::now() + client_timeout_;
        io_pending_ = true;
        return;
    }
    if (n < 0 || static_cast<size_t>(n) != answer_.size()) {
        DisconnectAndReconnect();
        return;
    }
    // A client may send another request on the same connection.
    state_ = State::kReading;
    io_pending_ = false;
    pipe_event_set_ = true;
    client_deadline_ = Clock::now() + client_timeout_;
}

bool PipeServer::Run(int stop_event) {
    Connect();
    for (;;) {
        const auto now = Clock::now();
        pollfd entries[2] = {{stop_event, POLLIN, 0}, {-1, 0, 0}};
        int timeout_ms = -1;
        if (state_ == State::kConnecting) {
            if (now < accept_retry_at_) {
                timeout_ms = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(accept_retry_at_ - now).count());
            } else {
                entries[1] = {listener_.get(), POLLIN, 0};
            }
        } else {
            entries[1] = {client_.get(),
                          static_cast<short>(state_ == State::kReading ? POLLIN : POLLOUT), 0};
            timeout_ms = client_deadline_ > now
                             ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                    client_deadline_ - now)
                                                    .count())
                             : 0;
        }
        if (pipe_event_set_)
            timeout_ms = 0;

        const int rc = ::poll(entries, 2, timeout_ms);
        if (rc < 0 && errno != EINTR) {
            events_->Report(platform::EventType::kError, "Pipe error");
            return false;
        }
        if (rc > 0 && entries[0].revents != 0) {
            events_->Report(platform::EventType::kSuccess, "--Get pipe stop event");
            return true;
        }
        const bool pipe_event = pipe_event_set_ || (rc > 0 && entries[1].revents != 0);
        if (!pipe_event) {
            if (state_ != State::kConnecting && Clock::now() >= client_deadline_) {
                DisconnectAndReconnect();  // the client let its time run out
            }
            continue;
        }
        pipe_event_set_ = false;
        events_->Report(platform::EventType::kSuccess, "WAIT_OBJECT_0");
        switch (state_) {
            case State::kConnecting:
                CompleteConnect();
                break;
            case State::kReading:
                Read();
                break;
            case State::kWriting:
                Write();
                break;
        }
    }
}

}  // namespace devhost

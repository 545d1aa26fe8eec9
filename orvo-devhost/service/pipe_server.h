#pragma once
// The service end of the pipe: a SOCK_SEQPACKET socket (one message = one
// packet) served one client at a time, as one pipe instance is. The state
// machine is the overlapped pipe's, over poll():
//
//   Connecting --accept--> Reading --request--> Writing --answer sent--> Reading
//        ^                    |                    |
//        +---- disconnect <---+--- end, error, ----+
//              and reconnect       idle time-out
//
// "I/O pending" means the step waits in poll() for its descriptor; without it
// the step is tried at once. The stop event ends the loop from any state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvo-devhost/service/inf_file.h"
#include "platform/unix_socket.h"

namespace devhost {

class IEventSink;

class PipeServer {
public:
    using Handler = std::function<std::vector<uint8_t>(const uint8_t* request, size_t size,
                                                       const ClientIdentity& client)>;

    // CreateNamedPipeA: listens at `path` with mode 0666 (every local user
    // may call the service). Fails with EADDRINUSE while another process
    // serves that path, rather than taking its socket away.
    static platform::UniqueFd CreatePipe(const std::string& path, int* err);

    // A client gets `client_timeout` to send each request and to take each
    // answer; one that dawdles is disconnected, so it cannot keep the one
    // pipe instance from everybody else.
    PipeServer(platform::UniqueFd listener, Handler handler, IEventSink* events,
               std::chrono::milliseconds client_timeout);

    // Serves until `stop_event` becomes readable (true), or until waiting
    // itself fails (false, reported as "Pipe error").
    bool Run(int stop_event);

private:
    enum class State { kConnecting, kReading, kWriting };
    using Clock = std::chrono::steady_clock;

    void Connect();
    void DisconnectAndReconnect();
    // The steps; each leaves the state machine ready for the next poll.
    void CompleteConnect();
    void Read();
    void Write();

    platform::UniqueFd listener_;
    Handler handler_;
    IEventSink* events_;
    std::chrono::milliseconds client_timeout_;

    // Owned by the thread in Run().
    State state_ = State::kConnecting;
    bool io_pending_ = false;
    bool pipe_event_set_ = false;  // the next round serves the pipe without waiting
    platform::UniqueFd client_;
    ClientIdentity peer_;
    Clock::time_point client_deadline_{};
    Clock::time_point accept_retry_at_{};  // after a failed accept
    std::vector<uint8_t> request_;
    size_t request_size_ = 0;
    std::vector<uint8_t> answer_;
};

}  // namespace devhost

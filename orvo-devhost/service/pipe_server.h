#pragma once
// The service end of the pipe: a SOCK_SEQPACKET socket (one message = one
// packet). Requests are carried out one at a time, as with one pipe instance,
// but no client can hold the others up: several connections are open side by
// side, each with a short deadline for its request, and complete requests
// are answered in the order they arrived. The overlapped pipe's state machine
// keeps its shape, per connection, over poll():
//
//   listener --accept--> Reading --request--> Queued --carried out--> Writing
//                          ^   |                 |                       |
//                          |   +- deadline, end -+-- client gone --------+--> closed
//                          +------------------ answer taken -------------+
//
// A connection is Queued only with a whole request; before carrying it out
// the server checks that its client is still there, so a request whose
// caller has given up (CallNamedPipe timed out and closed) is never carried
// out. The stop event ends the loop from any state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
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
    using Clock = std::chrono::steady_clock;

    // Connections open at once. Far more than the tray programs of a machine
    // ever make; when all are taken, the one that has waited longest without
    // a request makes room for a newcomer, so idle connections cannot lock
    // callers out.
    static constexpr size_t kMaxConnections = 128;

    // CreateNamedPipeA: listens at `path` with mode 0666 (every local user
    // may call the service). Fails with EADDRINUSE while another process
    // serves that path, rather than taking its socket away.
    static platform::UniqueFd CreatePipe(const std::string& path, int* err);

    // A client gets `request_timeout` to send each request (from connecting
    // or from its last answer) and to take each answer; one that dawdles is
    // disconnected.
    PipeServer(platform::UniqueFd listener, Handler handler, IEventSink* events,
               std::chrono::milliseconds request_timeout, size_t max_connections = kMaxConnections);

    // Serves until `stop_event` becomes readable (true), or until waiting
    // itself fails (false, reported as "Pipe error").
    bool Run(int stop_event);

    // Connections open now; for tests that check the bound.
    size_t connections() const { return connections_.size(); }

private:
    enum class State { kReading, kQueued, kWriting };
    struct Connection {
        platform::UniqueFd fd;
        ClientIdentity peer;
        State state = State::kReading;
        Clock::time_point deadline{};  // for the request, or for the answer to be taken
        std::vector<uint8_t> request;  // while Queued
        uint64_t arrival = 0;          // while Queued: order of the requests' arrival
        int requests = 0;              // received on this connection so far
        std::vector<uint8_t> answer;   // while Writing
        bool closed = false;           // to be removed at the end of the round
    };
    using ConnectionList = std::list<Connection>;

    void AcceptPending();
    // Closes the Reading connection that has waited longest; false when none is Reading.
    bool EvictIdlest();
    void Read(Connection* connection);
    void Write(Connection* connection);
    void CarryOutQueued();

    platform::UniqueFd listener_;
    Handler handler_;
    IEventSink* events_;
    const std::chrono::milliseconds request_timeout_;
    const size_t max_connections_;

    // Owned by the thread in Run().
    ConnectionList connections_;
    uint64_t next_arrival_ = 1;
    // After an accept() failure for want of descriptors: the listener is left
    // alone until then.
    Clock::time_point accept_retry_at_{};
    std::vector<uint8_t> buffer_;
};

}  // namespace devhost

#pragma once
// CallNamedPipeA for the service pipe. A named pipe "\\.\pipe\<name>" is the
// SOCK_SEQPACKET socket <PipeDir()>/<name>: one pipe message is one packet.
//
// One call is a whole round trip: connect, send the request, receive one
// answer, close. The time-out bounds all of it, so a server that is busy with
// another client (or hung) costs the caller at most `timeout_ms`.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The socket path of a pipe name; empty when the name is not "\\.\pipe\"
// followed by a plain name (no '/', '\' or NUL, not "." or "..").
std::string NamedPipeSocketPath(const std::string& pipe_name);

// On success *answer_size holds the answer's length. On failure *error holds:
//   2    nobody listens on the pipe;
//   121  the time-out passed before an answer came (server busy);
//   234  the answer was longer than `answer_capacity` (the buffer then holds
//        its first `answer_capacity` bytes and *answer_size that many);
//   109  the server closed the connection without answering;
//   another Windows code for other socket failures.
bool CallNamedPipe(const std::string& pipe_name, const void* request, size_t request_size,
                   void* answer, size_t answer_capacity, size_t* answer_size, uint32_t timeout_ms,
                   uint32_t* error);

}  // namespace platform

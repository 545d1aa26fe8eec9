#pragma once
// The client side of the device service's pipe: one request per call, each a
// whole CallNamedPipe round trip. Log lines are named "ServiceRequest_core".

#include <cstdint>
#include <string>

#include "common/pipe_protocol.h"

class ServiceClient {
public:
    static constexpr uint32_t kTimeoutMs = 2000;
    static constexpr uint32_t kAnswerBufferSize = 4096;

    explicit ServiceClient(std::string pipe_name = devpipe::kPipeName,
                           uint32_t timeout_ms = kTimeoutMs);

    // Sends `command` with the payload and copies the answer's payload of
    // exactly `expected_length` bytes into `answer`. Throws std::runtime_error
    // with "Pipe request failed", "Service responce is to small", "Service
    // error: <the service's text>", "Invalid command responce", "Invalid
    // responce size" or "Invalid content size"; each is logged first.
    void Request(uint32_t command, const void* payload, uint32_t payload_length, void* answer,
                 uint32_t expected_length) const;

    // A request with a 4-byte payload and a 4-byte answer.
    uint32_t RequestU32(uint32_t command, uint32_t value) const;

private:
    std::string pipe_name_;
    uint32_t timeout_ms_;
};

/*
 * Sends one request over the service's named pipe and checks the answer before copying it out.
 * Request builds the message with the shared pipe protocol and makes a single CallNamedPipe round
 * trip into a fixed, zeroed buffer. It then checks, in this order: the transfer, a minimum size,
 * an error reply, the echoed command, the total size and the declared content length. The first
 * check that fails is logged and thrown. RequestU32 wraps Request for the common four-byte request
 * and four-byte answer.
 */
#include "webcam/devices/service_client.h"

#include <QString>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/byte_io.h"
#include "platform/named_pipe.h"
#include "webcam/base/log/app_log.h"

namespace {

const QString kCore = QStringLiteral("ServiceRequest_core");

// Lower-case digits without leading zeros, so 0x2A logs as "2a".
QString Hex(uint32_t value) {
    return QString::number(value, 16);
}

}  // namespace

ServiceClient::ServiceClient(std::string pipe_name, uint32_t timeout_ms)
    : pipe_name_(std::move(pipe_name)), timeout_ms_(timeout_ms) {}

void ServiceClient::Request(uint32_t command, const void* payload, uint32_t payload_length,
                            void* answer, uint32_t expected_length) const {
    const std::vector<uint8_t> message =
        devpipe::BuildMessage(command, static_cast<const uint8_t*>(payload), payload_length);
    // Zeroed, so a field the answer is too short to hold reads as 0.
    std::vector<uint8_t> buffer(kAnswerBufferSize, 0);
    size_t size = 0;
    uint32_t error = 0;
    if (!platform::CallNamedPipe(pipe_name_, message.data(), message.size(), buffer.data(),
                                 buffer.size(), &size, timeout_ms_, &error)) {
        applog::Log(QStringLiteral("CallNamedPipe Error; code = %1").arg(error));
        throw std::runtime_error("Pipe request failed");
    }
    // Fewer than four bytes do not even hold a whole answer code.
    if (size < 4) {
        applog::Log(QStringLiteral("%1: Responce size too small size=%2").arg(kCore).arg(size));
        throw std::runtime_error("Service responce is to small");
    }
    const uint32_t code = platform::GetU32At(buffer.data());
    const uint32_t length = platform::GetU32At(buffer.data() + 4);
    if (code == devpipe::Cmd_Error) {
        // The sum is taken in 64 bits, so a huge declared length cannot wrap around and match. An
        // error reply must be exactly the header plus its text.
        if (static_cast<uint64_t>(length) + devpipe::kMessageHeaderSize != size) {
            applog::Log(QStringLiteral("%1: Can't read Responce error, text length is invalid "
                                       "size=%2 length=%3")
                            .arg(kCore)
                            .arg(size)
                            .arg(length));
            throw std::runtime_error("Service responce is to small");
        }
        const std::string text(
            reinterpret_cast<const char*>(buffer.data()) + devpipe::kMessageHeaderSize, length);
        applog::Log(
            QStringLiteral("%1: Service return error '%2'")
                .arg(kCore, QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()))));
        throw std::runtime_error("Service error: " + text);
    }
    // Any answer that is not an error must echo the command that was sent. A reply to a different
    // request is refused rather than parsed.
    if (code != command) {
        applog::Log(QStringLiteral("%1: Invalid responce command RequestCmd = 0x%2 ResponceCmd=%3")
                        .arg(kCore, Hex(command), Hex(code)));
        throw std::runtime_error("Invalid command responce");
    }
    // Both the bytes received and the declared length must equal expected_length. For example, a
    // 4-byte answer needs the header plus exactly 4 bytes, so a longer or shorter answer is never
    // partly copied.
    if (size != static_cast<size_t>(expected_length) + devpipe::kMessageHeaderSize) {
        applog::Log(
            QStringLiteral("%1: Invalid responce size (should be %2 bytes) Cmd = 0x%3 size=%4")
                .arg(kCore)
                .arg(expected_length)
                .arg(Hex(command))
                .arg(size));
        throw std::runtime_error("Invalid responce size");
    }
    if (length != expected_length) {
        applog::Log(QStringLiteral("%1: Invalid content size (should be %2 bytes) Cmd = 0x%3 "
                                   "size=%4 content_size=%5")
                        .arg(kCore)
                        .arg(expected_length)
                        .arg(Hex(command))
                        .arg(size)
                        .arg(length));
        throw std::runtime_error("Invalid content size");
    }
    // When nothing is expected, answer is not touched, so such a caller may pass null.
    if (expected_length != 0) {
        std::memcpy(answer, buffer.data() + devpipe::kMessageHeaderSize, expected_length);
    }
}

// Payload and answer are both four bytes. The answer array starts zeroed and is read only after
// Request returns without throwing.
uint32_t ServiceClient::RequestU32(uint32_t command, uint32_t value) const {
    std::vector<uint8_t> payload;
    platform::ByteWriter(&payload).WriteU32(value);
    uint8_t answer[4] = {};
    Request(command, payload.data(), static_cast<uint32_t>(payload.size()), answer, sizeof(answer));
    return platform::GetU32At(answer);
}

// Feeds arbitrary camera traffic to the receiver's protocol core.
//
// Input: a sequence of chunks
//   control (u8): bits 0-5 advance the clock by that many 5 ms steps,
//                 bit 7 runs a receive cycle after the datagram
//   length (u16, little-endian, at most 2048) | that many datagram bytes
// Every outgoing datagram is walked record by record: it must stay within
// 1452 bytes and its records must add up exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "webcam/transport/mvtp_protocol.h"

namespace {

void CheckOutgoing(const uint8_t* d, size_t size) {
    if (size > mvtp::kMaxOutgoingDatagram)
        std::abort();
    size_t at = 0;
    while (at < size) {
        if (size - at < 2)
            std::abort();
        const uint8_t header = d[at];
        size_t length = d[at + 1];
        size_t head = 2;
        if (header & mvtp::kLongLength) {
            if (size - at < 3)
                std::abort();
            length |= static_cast<size_t>(d[at + 2]) << 8;
            head = 3;
            if (length <= mvtp::kMaxShortPayload)
                std::abort();  // the short form would do
        }
        if ((header & mvtp::kTypeMask) >= mvtp::kFirstNumberedType)
            std::abort();
        if (length > mvtp::kMaxRequestPayload + 56)
            std::abort();
        at += head + length;
    }
    if (at != size)
        std::abort();
}

void Cycle(mvtp::ReceiverProtocol& protocol, int64_t now, std::vector<mvtp::FinishedFrame>* video,
           std::vector<mvtp::FinishedFrame>* audio) {
    static uint8_t out[mvtp::kMaxOutgoingDatagram + 64];
    protocol.RunOutput(now);
    const size_t length = protocol.BuildDatagram(now, out);
    CheckOutgoing(out, length);
    protocol.Housekeeping(now);
    protocol.TakeFinished(video, audio);
    for (const auto& f : *video) {
        if (!f.buffer)
            std::abort();
    }
    video->clear();
    audio->clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mvtp::ReceiverProtocol protocol("MVTP:UDPReceiver", mvtp::kDefaultReceiverParameters);
    std::vector<mvtp::FinishedFrame> video, audio;
    int64_t now = 1000000000;
    size_t at = 0;
    while (size - at >= 3) {
        const uint8_t control = data[at];
        size_t length = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
        at += 3;
        if (length > mvtp::kMaxIncomingDatagram)
            length = mvtp::kMaxIncomingDatagram;
        if (length > size - at)
            length = size - at;
        now += int64_t{control & 0x3F} * 5000000;
        mvtp::ReceiverProtocol::Events events;
        protocol.ParseDatagram(data + at, length, now, &events);
        at += length;
        if (control & 0x80)
            Cycle(protocol, now, &video, &audio);
    }
    Cycle(protocol, now + 1000000000, &video, &audio);
    return 0;
}

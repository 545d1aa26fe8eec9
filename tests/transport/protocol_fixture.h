#pragma once
// Drives mvtp::ReceiverProtocol the way the receive thread does, on
// simulated time: feed datagrams, then run a cycle (output step, outgoing
// datagram, housekeeping).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "tests/transport/mvtp_records.h"
#include "webcam/transport/mvtp_protocol.h"

namespace mvtp_test {

constexpr uint32_t kMagic = 0x31504455;  // "UDP1"
constexpr int64_t kMs = 1000000;

class ProtocolTest : public ::testing::Test {
protected:
    mvtp::ReceiverProtocol::Events Feed(const Bytes& datagram) {
        mvtp::ReceiverProtocol::Events events;
        protocol_.ParseDatagram(datagram.data(), datagram.size(), now_, &events);
        return events;
    }

    // One receive cycle at the current time; returns the datagram it sends.
    Bytes Cycle() {
        protocol_.RunOutput(now_);
        std::array<uint8_t, mvtp::kMaxOutgoingDatagram> out{};
        const size_t length = protocol_.BuildDatagram(now_, out.data());
        protocol_.Housekeeping(now_);
        protocol_.TakeFinished(&video_, &audio_);
        return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
    }

    void Advance(int64_t ms) { now_ += ms * kMs; }

    // Connects with the given protocol mode and statistics flag, opens a video
    // session (id 0x51) and an audio session (id 0xA1) at packet `first`, and
    // runs one cycle so their acknowledgements are out of the way.
    void Start(uint32_t mode, uint32_t statistics = 0, uint64_t first = 1) {
        ASSERT_TRUE(Feed(ConnectReply(0x600, kMagic, {mode, statistics})).connected);
        Feed(Cat({SessionStart(0, first, 0x51), SessionStart(1, first, 0xA1)}));
        Cycle();
    }

    std::vector<uint64_t> VideoFrameNumbers() const {
        std::vector<uint64_t> numbers;
        for (const auto& f : video_)
            numbers.push_back(f.frame_number);
        return numbers;
    }

    mvtp::ReceiverProtocol protocol_{"MVTP:UDPReceiver", mvtp::kDefaultReceiverParameters};
    int64_t now_ = 10000 * kMs;
    std::vector<mvtp::FinishedFrame> video_;
    std::vector<mvtp::FinishedFrame> audio_;
};

}  // namespace mvtp_test

/*
 * Tests camera_sim::SyncResponder, a UDP service that answers clock-sync requests with a simulated
 * camera clock read from a host clock the test controls. Asker stands in for the host: it builds
 * requests with CSyncInput::BuildRequest, sends them over loopback and waits a bounded time for
 * the reply. The tests cover the clock model (offset, ppm drift and one backward jump), dropped
 * and malformed requests, and delayed replies. They also check the responder's counters of
 * requests seen and answers sent.
 */
#include "tools/camera-sim/sync/sync_responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/byte_io.h"
#include "platform/net.h"
#include "webcam/transport/clock/sync_input.h"

namespace {

namespace net = platform::net;
using camera_sim::SyncResponder;
using camera_sim::SyncResponderOptions;

// A plain socket in place of the host, asking one question at a time.
class Asker {
public:
    // Opens an IPv4 datagram socket and connects it to the responder's port on loopback, so Send
    // and Recv need no address.
    explicit Asker(uint16_t port) {
        int err = 0;
        fd_ = net::OpenSocket(net::kAfInet, net::kSockDgram, 0, &err);
        net::SocketAddress to;
        net::AddressFromText(net::kAfInet, "127.0.0.1", port, &to);
        net::Connect(fd_, to, &err);
    }
    ~Asker() { net::CloseSocket(fd_); }

    // The answer's bytes, or none within `timeout_ms`.
    std::vector<uint8_t> Ask(uint32_t session_id, uint64_t packet_id, int timeout_ms = 500) {
        // Sends one request, then waits for a single reply.
        SendRaw(CSyncInput::BuildRequest(session_id, packet_id));
        return Receive(timeout_ms);
    }
    void SendRaw(const std::vector<uint8_t>& bytes) {
        int err = 0;
        net::Send(fd_, bytes.data(), bytes.size(), &err);
    }
    std::vector<uint8_t> Receive(int timeout_ms) {
        int err = 0;
        // A timeout or a wait error both give an empty answer.
        if (net::WaitReadable(fd_, timeout_ms, &err) <= 0)
            return {};
        std::vector<uint8_t> answer(64);
        const int64_t n = net::Recv(fd_, answer.data(), answer.size(), &err);
        // A failed Recv also leaves the answer empty, never negative-sized.
        answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return answer;
    }

private:
    int fd_ = -1;
};

// Reply layout, read in this order: two 32-bit fields then two 64-bit fields, 24 bytes in all.
struct Answer {
    uint32_t magic = 0, session = 0;
    uint64_t camera_ticks = 0, packet_id = 0;
};
Answer Parse(const std::vector<uint8_t>& bytes) {
    Answer a;
    platform::ByteReader r(bytes);
    // A short reply fails this expectation and leaves the unread fields at zero.
    EXPECT_TRUE(r.ReadU32(&a.magic) && r.ReadU32(&a.session) && r.ReadU64(&a.camera_ticks) &&
                r.ReadU64(&a.packet_id));
    return a;
}

TEST(SyncResponderTest, AnswersWithOffsetDriftingClockAndJumpsBack) {
    // The responder reads host time through this lambda, so the test moves the camera clock by
    // changing host_ns.
    std::atomic<int64_t> host_ns{1'000'000'000};
    SyncResponderOptions options;
    options.offset_ticks = 5'000'000;
    options.drift_ppm = 100.0;
    options.jump_after_ms = 20'000;
    // 960000 ticks is one second at 960 kHz.
    options.jump_back_ticks = 960'000;
    SyncResponder responder(options, [&host_ns] { return host_ns.load(); });
    Asker asker(responder.port());

    auto bytes = asker.Ask(0xABCD, 41);
    ASSERT_EQ(bytes.size(), 24u);
    Answer a = Parse(bytes);
    EXPECT_EQ(a.magic, 0x50524D43u);
    EXPECT_EQ(a.session, 0xABCDu);
    EXPECT_EQ(a.packet_id, 41u);
    // At the starting host time the camera clock equals the configured offset.
    EXPECT_EQ(a.camera_ticks, 5'000'000u);

    host_ns += 10'000'000'000;  // 10 s later the camera is 1 ms (100 ppm) ahead
    a = Parse(asker.Ask(1, 42));
    // 10 s gives 9,600,000 ticks, plus 100 ppm of that, 960 ticks.
    EXPECT_EQ(a.camera_ticks, 5'000'000u + 9'600'000u + 960u);

    host_ns += 15'000'000'000;  // past the jump: one second back
    a = Parse(asker.Ask(1, 43));
    // 25 s gives 24,000,000 ticks plus 2,400 ticks of drift, less the one-second jump taken after
    // 20 s.
    EXPECT_EQ(a.camera_ticks, 5'000'000u + 24'000'000u + 2'400u - 960'000u);
    // HostNsAt maps the 10-second tick value back to its host time, 1 s + 10 s.
    EXPECT_EQ(responder.HostNsAt(5'000'000 + 9'600'000 + 960), 11'000'000'000);
}

TEST(SyncResponderTest, LossAndMalformedRequestsGetNoAnswer) {
    SyncResponderOptions lossy;
    lossy.loss = 1.0;
    SyncResponder responder(lossy);
    Asker asker(responder.port());
    // With loss 1.0 the request is counted but never answered.
    EXPECT_TRUE(asker.Ask(1, 1, 200).empty());
    EXPECT_EQ(responder.requestsSeen(), 1u);
    EXPECT_EQ(responder.answersSent(), 0u);

    SyncResponder plain{SyncResponderOptions()};
    Asker other(plain.port());
    auto request = CSyncInput::BuildRequest(1, 2);
    // One byte short of a full request.
    request.pop_back();  // 15 bytes
    other.SendRaw(request);
    request = CSyncInput::BuildRequest(1, 3);
    request[0] = 'X';  // not "CMRP"
    other.SendRaw(request);
    EXPECT_TRUE(other.Receive(200).empty());
    // Neither the short request nor the one with a wrong first byte is counted as seen.
    EXPECT_EQ(plain.requestsSeen(), 0u);
}

TEST(SyncResponderTest, DelaysTheChosenShareOfAnswers) {
    SyncResponderOptions options;
    // Every answer is delayed by exactly 30 ms.
    options.delay_fraction = 1.0;
    options.delay_min_us = 30'000;
    options.delay_max_us = 30'000;
    SyncResponder responder(options);
    Asker asker(responder.port());
    // A 10 ms wait ends before the delayed answer arrives.
    EXPECT_TRUE(asker.Ask(1, 7, 10).empty());  // not yet
    // The delayed answer still comes, and it echoes the original packet id.
    const auto late = asker.Receive(1000);
    ASSERT_EQ(late.size(), 24u);
    EXPECT_EQ(Parse(late).packet_id, 7u);
}

}  // namespace

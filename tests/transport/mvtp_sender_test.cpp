// The simulated camera's side of mode 0 over a bare receiver socket: it
// reads the Resend's first number at the packet-number width and lists what
// it resent at the frame-number width. The widths differ in both directions,
// so a list read or written at the other width shows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "tests/transport/mvtp_records.h"
#include "tools/camera-sim/mvtp/mvtp_sender.h"

namespace mvtp_test {
namespace {

namespace net = platform::net;
using Clock = std::chrono::steady_clock;

uint64_t Get(const Bytes& b, size_t at, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= uint64_t{b[at + i]} << (8 * i);
    return v;
}

// A connected UDP socket standing in for the receiver.
class BareReceiver {
public:
    explicit BareReceiver(uint16_t camera_port) {
        int err = 0;
        net::SocketAddress local, camera;
        net::AddressFromText(net::kAfInet, "127.0.0.1", 0, &local);
        net::AddressFromText(net::kAfInet, "127.0.0.1", camera_port, &camera);
        fd_ = net::OpenSocket(net::kAfInet, net::kSockDgram, 0, &err);
        net::Bind(fd_, local, &err);
        net::Connect(fd_, camera, &err);
        net::SetNonBlocking(fd_, &err);
    }
    ~BareReceiver() { net::CloseSocket(fd_); }

    void Send(const Bytes& bytes) {
        int err = 0;
        net::Send(fd_, bytes.data(), bytes.size(), &err);
    }
    std::optional<Bytes> Receive(int timeout_ms) {
        int err = 0;
        if (net::WaitReadable(fd_, timeout_ms, &err) <= 0)
            return std::nullopt;
        Bytes buffer(2048);
        const int64_t n = net::Recv(fd_, buffer.data(), buffer.size(), &err);
        if (n < 0)
            return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

private:
    int fd_ = -1;
};

struct WidthCase {
    unsigned packet;
    unsigned frame;
};

class SenderModeZeroTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(SenderModeZeroTest, ResendIsReadAtPacketWidthAndAnsweredAtFrameWidth) {
    const WidthCase c = GetParam();
    camera_sim::MvtpSenderOptions options;
    options.widths = camera_sim::MvtpWidths{8, c.packet, 4, c.frame};
    options.protocol_mode = 0;
    options.max_video_frames = 30;
    camera_sim::CMvtpSender camera(options);
    BareReceiver receiver(camera.port());

    Bytes request = {0x00, 68};
    Put(&request, 0x0001FFF7, 4);
    Put(&request, 0x31504455, 4);  // "UDP1"
    Put(&request, 1, 4);           // connection number
    request.resize(70, 0);
    receiver.Send(request);
    const auto reply = receiver.Receive(2000);
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)[0], 0x01);
    receiver.Send({0x01, 0x00});

    // Session starts are acknowledged so that frames follow; the first
    // numbered record (a frame head or tail) gives a packet number the camera
    // still has.
    std::optional<uint64_t> packet;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!packet && Clock::now() < deadline) {
        const auto d = receiver.Receive(100);
        if (!d || d->size() < 2)
            continue;
        const uint8_t type = (*d)[0] & 0x1F;
        if (type == 4 && d->size() >= 2 + c.packet + 4) {
            Bytes id(d->begin() + 2 + c.packet, d->begin() + 2 + c.packet + 4);
            receiver.Send(Record(4, ((*d)[0] >> 5) & 3, std::nullopt, id));
        } else if (type >= 9 && d->size() > 1 + c.packet) {
            packet = Get(*d, 1, c.packet);
        }
    }
    ASSERT_TRUE(packet) << "no numbered record from the camera";

    Bytes resend_payload = {0x00, 0x00};  // request id 0
    Put(&resend_payload, *packet, c.packet);
    receiver.Send(Record(7, 0, std::nullopt, resend_payload));

    std::optional<Bytes> list;
    while (!list && Clock::now() < deadline) {
        const auto d = receiver.Receive(100);
        if (d && d->size() >= 2 && (*d)[0] == 0x08)  // type 8, stream 0, 1-byte length
            list = Bytes(d->begin() + 2, d->begin() + 2 + (*d)[1]);
    }
    ASSERT_TRUE(list) << "the camera did not say what it resent";
    Bytes expected;
    Put(&expected, *packet, c.frame);
    EXPECT_EQ(*list, expected);
}

INSTANTIATE_TEST_SUITE_P(Widths, SenderModeZeroTest,
                         ::testing::Values(WidthCase{4, 2}, WidthCase{2, 4}),
                         [](const ::testing::TestParamInfo<WidthCase>& info) {
                             return "Packet" + std::to_string(info.param.packet) + "Frame" +
                                    std::to_string(info.param.frame);
                         });

}  // namespace
}  // namespace mvtp_test

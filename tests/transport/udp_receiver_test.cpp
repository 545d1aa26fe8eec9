// CUDPReceiver over loopback against a bare camera socket: handshake, the
// notifier thread, construction failures.

#include "webcam/transport/udp_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/transport/mvtp_records.h"
#include "tests/transport/receiver_harness.h"

namespace mvtp_test {
namespace {

using std::chrono::milliseconds;
// Magic the receiver writes into the connect request and expects back in the reply; the
// wrong-magic test shows a reply carrying another value is ignored.
constexpr uint32_t kMagic = 0x31504455;

// Reads four bytes as a little-endian 32-bit value. The top byte is widened to uint32_t first,
// because shifting a promoted int left by 24 would overflow for bytes of 0x80 and up. Example: F7
// FF 01 00 gives 0x0001FFF7.
uint32_t U32At(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Each construction failure throws std::runtime_error whose text starts with the failing step;
// rfind at position 0 is a starts-with test. An address that no local interface owns gets past
// descriptor creation and fails at bind.
TEST(UDPReceiverTest, ConstructionFailureNamesTheStep) {
    struct Case {
        const char* local;
        const char* expected_prefix;
    };
    const Case cases[] = {
        {"localhost", "CUDPReceiver::createDescriptor failed "},  // numeric addresses only
        {"192.0.2.1", "CUDPReceiver::bindSocket failed Cannot assign requested address"},
    };
    for (const Case& c : cases) {
        RecordingObserver observer;
        try {
            CUDPReceiver receiver(&observer, c.local, "127.0.0.1", 9);
            ADD_FAILURE() << "no exception for " << c.local;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expected_prefix, 0), 0u) << e.what();
        }
    }
}

// The request is 70 bytes: two leading bytes, a 32-bit value, the magic, a connection number, then
// 14 parameters from offset 14, which end exactly at 14 + 4 * 14 = 70.
TEST(UDPReceiverTest, HandshakeSendsTheRequestAndReportsTheCameraValues) {
    FakeCamera camera;
    RecordingObserver observer;
    CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", camera.port());

    const auto request = camera.Receive(2000);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->size(), 70u);
    EXPECT_EQ((*request)[0], 0);
    EXPECT_EQ((*request)[1], 68);
    EXPECT_EQ(U32At(*request, 2), 0x0001FFF7u);
    EXPECT_EQ(U32At(*request, 6), kMagic);
    EXPECT_GE(U32At(*request, 10), 1u) << "connection numbers start at 1";
    const uint32_t parameters[] = {450, 1, 150,  250,    250,  50,      900,
                                   2,   1, 5000, 250000, 1000, 1000000, 1};
    for (size_t i = 0; i < 14; ++i)
        EXPECT_EQ(U32At(*request, 14 + 4 * i), parameters[i]) << i;

    // Once a reply with the right magic arrives, the observer gets the camera's values and the
    // camera gets the two-byte acknowledgement 01 00.
    camera.Send(ConnectReply(0, kMagic, {}));
    ASSERT_TRUE(observer.WaitFor([&] { return !observer.connects.empty(); }, milliseconds(2000)));
    const auto connect = observer.Locked([&] { return observer.connects[0]; });
    EXPECT_EQ(connect.format, 0x34363248u);  // "H264"
    EXPECT_EQ(connect.frame_rate_num, 30000u);
    EXPECT_EQ(connect.frame_rate_den, 1001u);
    EXPECT_EQ(connect.sample_rate, 48000u);
    EXPECT_EQ(connect.sample_rate_den, 1u);
    EXPECT_EQ(connect.channels, 2);
    EXPECT_EQ(camera.Receive(2000), (Bytes{0x01, 0x00}));
    EXPECT_TRUE(receiver.isConnected());
    EXPECT_EQ(receiver.lastConnect().frame_rate_num, 30000u);

    // The camera did not hear the acknowledgement and answers again.
    camera.Send(ConnectReply(0, kMagic, {}));
    EXPECT_EQ(camera.Receive(2000), (Bytes{0x01, 0x00}));
}

// A reply with another magic connects nothing. The next request then comes on the receiver's own
// timer, between 450 and 900 ms after the first, bounds that bracket a 500 ms period.
TEST(UDPReceiverTest, WrongMagicChangesNothingAndTheRequestComesEvery500ms) {
    FakeCamera camera;
    RecordingObserver observer;
    CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", camera.port());
    ASSERT_TRUE(camera.Receive(2000));
    const auto first = std::chrono::steady_clock::now();
    camera.Send(ConnectReply(0, 0x32504455, {}));
    const auto again = camera.Receive(2000);
    const auto gap = std::chrono::steady_clock::now() - first;
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 70u);
    EXPECT_GE(gap, milliseconds(450));
    EXPECT_LE(gap, milliseconds(900));
    EXPECT_FALSE(receiver.isConnected());
    EXPECT_TRUE(observer.Locked([&] { return observer.connects.empty(); }));
}

// For an unknown video format the error callback fires first, with code -100, and the connect
// still follows, carrying a format other than the one sent.
TEST(UDPReceiverTest, UnknownFormatIsReportedBeforeTheConnect) {
    FakeCamera camera;
    RecordingObserver observer;
    CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", camera.port());
    ASSERT_TRUE(camera.Receive(2000));
    camera.Send(ConnectReply(0x4, kMagic, {0x30385056}));  // "VP80"
    ASSERT_TRUE(observer.WaitFor([&] { return !observer.connects.empty(); }, milliseconds(2000)));
    observer.Locked([&] {
        EXPECT_EQ(observer.events, (std::vector<std::string>{"error", "connect"}));
        EXPECT_EQ(observer.errors[0].first, "Wrong video format received from source");
        EXPECT_EQ(observer.errors[0].second, -100);
        EXPECT_EQ(observer.connects[0].format, 0x35363249u);  // "I265"
        return 0;
    });
}

// Two session starts arrive in one datagram and are acknowledged together, six bytes each,
// carrying ids 0x51 and 0xA1. The video frame, split into a 600-byte head and a 400-byte tail,
// must arrive joined in order and tagged 0x51. The audio frame, sent whole, keeps its timestamp
// 1024 and tag 0xA1.
TEST(UDPReceiverTest, FinishedFramesReachTheObserverWithTheirSession) {
    FakeCamera camera;
    RecordingObserver observer;
    CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", camera.port());
    ASSERT_TRUE(camera.Receive(2000));
    camera.Send(ConnectReply(0, kMagic, {}));
    ASSERT_EQ(camera.Receive(2000), (Bytes{0x01, 0x00}));

    camera.Send(Cat({SessionStart(0, 1, 0x51), SessionStart(1, 1, 0xA1)}));
    const Bytes acks = {0x04, 0x04, 0x51, 0, 0, 0, 0x24, 0x04, 0xA1, 0, 0, 0};
    ASSERT_EQ(camera.Receive(2000), acks);

    const Bytes part1 = Fill(600, 1), part2 = Fill(400, 2);
    camera.Send(Head(13, 1, 0, 0, 1000, 0, part1));
    camera.Send(Tail(10, 2, 1, part2));
    camera.Send(Head(11, 3, 0, 1024, 8, 2, Fill(8, 3)));
    ASSERT_TRUE(
        observer.WaitFor([&] { return observer.video.size() == 1 && observer.audio.size() == 1; },
                         milliseconds(2000)));
    observer.Locked([&] {
        const ReceivedFrame& v = observer.video[0];
        EXPECT_EQ(v.bytes(), Cat({part1, part2}));
        EXPECT_TRUE(v.frame->IsKeyFrame());
        EXPECT_EQ(v.session_id, 0x51u);
        const ReceivedFrame& a = observer.audio[0];
        EXPECT_EQ(a.bytes(), Fill(8, 3));
        EXPECT_TRUE(a.frame->IsKeyFrame());
        EXPECT_EQ(a.timestamp(), 1024u);
        EXPECT_EQ(a.session_id, 0xA1u);
        return 0;
    });
}

// With a 100 ms statistics period, three more reports must come while no data flows. Some earlier
// report, covering the 1000-byte frame, shows a rate above zero, and the newest shows zero.
TEST(UDPReceiverTest, StatisticsComeOnTheirOwnTimerAndAStalledStreamReportsZeroRate) {
    FakeCamera camera;
    RecordingObserver observer;
    CUDPReceiver::Timing timing;
    timing.statistics_period_ms = 100;
    CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", camera.port(), "MVTP",
                          mvtp::kDefaultReceiverParameters, timing);
    ASSERT_TRUE(camera.Receive(2000));
    camera.Send(ConnectReply(0, kMagic, {}));
    ASSERT_EQ(camera.Receive(2000), (Bytes{0x01, 0x00}));
    camera.Send(SessionStart(0, 1, 0x51));
    ASSERT_TRUE(camera.Receive(2000));
    camera.Send(Head(13, 1, 0, 0, 1000, 0, Fill(1000, 1)));
    ASSERT_TRUE(observer.WaitFor([&] { return observer.video.size() == 1; }, milliseconds(2000)));

    // Nothing more arrives; reports keep coming all the same.
    const size_t before = observer.Locked([&] { return observer.statistics.size(); });
    ASSERT_TRUE(observer.WaitFor([&] { return observer.statistics.size() >= before + 3; },
                                 milliseconds(3000)))
        << "no statistics while the stream stalls";
    observer.Locked([&] {
        uint64_t highest = 0;
        for (const MediaReceiverStatistics& s : observer.statistics)
            highest = std::max(highest, s.incoming_bitrate_kbps);
        EXPECT_GT(highest, 0u) << "the period with the frame had a rate";
        EXPECT_EQ(observer.statistics.back().incoming_bitrate_kbps, 0u);
        return 0;
    });
}

}  // namespace
}  // namespace mvtp_test

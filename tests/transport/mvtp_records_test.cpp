// The records the camera sends, one behaviour at a time, on the protocol core.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/transport/protocol_fixture.h"

namespace mvtp_test {
namespace {

// Puts the first character in the lowest byte, the order in which a little-endian 4-byte value
// carries it; the string must have at least four characters.
constexpr uint32_t FourCC(const char* s) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

// Looks for `needle` as one contiguous run, so an acknowledgement can be found in a datagram that
// also carries other records.
bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

using RecordsTest = ProtocolTest;

// Flags 0 means the reply carries only flags and magic, so every setting must stay at the
// receiver's default, which this test pins.
TEST_F(RecordsTest, ConnectReplyWithoutFlagsKeepsTheDefaults) {
    const auto events = Feed(ConnectReply(0, kMagic, {}));
    EXPECT_TRUE(events.connected);
    EXPECT_TRUE(events.send_connect_ack);
    EXPECT_FALSE(events.wrong_format);
    const mvtp::ConnectInfo& info = protocol_.connectInfo();
    EXPECT_EQ(info.format, FourCC("H264"));
    EXPECT_EQ(info.frame_rate_num, 30000u);
    EXPECT_EQ(info.frame_rate_den, 1001u);
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(info.sample_rate_den, 1u);
    EXPECT_EQ(info.channels, 2);
    const mvtp::FieldWidths& w = protocol_.widths();
    EXPECT_EQ(w.timestamp, 8u);
    EXPECT_EQ(w.packet, 4u);
    EXPECT_EQ(w.fragment, 4u);
    EXPECT_EQ(w.frame, 4u);
    EXPECT_EQ(protocol_.protocolMode(), mvtp::ProtocolMode::kPlain);
    EXPECT_FALSE(protocol_.statisticsEnabled());
}

// Flags 0x7FE set bits 1 to 10, and the ten values are taken in bit order: widths, format,
// frame-rate numerator and denominator, bit 5's value (skipped), sample rate and its denominator,
// channels, protocol mode, statistics. In the widths word each nibble from the low end is a width
// minus one: 3, 2, 1, 1 give timestamp 4, packet 3, fragment 2, frame 2.
TEST_F(RecordsTest, ConnectReplyValuesFollowTheMagicInFlagOrder) {
    // Widths word 0x1123: A 4, B 3, C 2, D 2. Bit 5's value is skipped.
    const auto events = Feed(ConnectReply(
        0x7FE, kMagic, {0x1123, FourCC("H265"), 25, 2, 0xDEAD, 44100, 3, 0x0105, 1, 1}));
    ASSERT_TRUE(events.connected);
    const mvtp::ConnectInfo& info = protocol_.connectInfo();
    EXPECT_EQ(info.format, FourCC("H265"));
    EXPECT_EQ(info.frame_rate_num, 25u);
    EXPECT_EQ(info.frame_rate_den, 2u);
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.sample_rate_den, 3u);
    // The channel value 0x0105 keeps only its low byte, 0x05.
    EXPECT_EQ(info.channels, 5) << "only the low byte of the channel count is passed on";
    const mvtp::FieldWidths& w = protocol_.widths();
    EXPECT_EQ(w.timestamp, 4u);
    EXPECT_EQ(w.packet, 3u);
    EXPECT_EQ(w.fragment, 2u);
    EXPECT_EQ(w.frame, 2u);
    // A mode value of 1 selects the acknowledged mode, and a statistics value of 1 turns
    // statistics on.
    EXPECT_EQ(protocol_.protocolMode(), mvtp::ProtocolMode::kAcknowledged);
    EXPECT_TRUE(protocol_.statisticsEnabled());
    // Each stream's timescale comes from the numerator of its rate: 25 for video, 44100 for audio.
    EXPECT_EQ(protocol_.video().timescale(), 25u);
    EXPECT_EQ(protocol_.audio().timescale(), 44100u);
}

// Each case builds its own protocol, so a refusal cannot leave state behind for the next, and each
// checks that connection state, mode and timestamp width are still the defaults. The reply of 12
// bytes is flags, magic and one value where flags 0x600 need two, and 0x3338's low nibble 8 asks
// for a 9-byte timestamp.
TEST(ConnectReplyTest, RefusedRepliesChangeNothing) {
    struct Case {
        const char* what;
        Bytes reply;
        const char* log;
    };
    const Case cases[] = {
        {"wrong magic", ConnectReply(0x200, 0x32504455, {1}),
         "MVTP:UDPReceiver:: Invalid OrvoUDP version 32504455"},
        {"timestamp width of 9 bytes", ConnectReply(0x202, kMagic, {0x3338, 1}),
         "MVTP:UDPReceiver:: Unsupported OrvoUDP field widths 3338"},
        {"value of a set flag missing", ConnectReply(0x600, kMagic, {1}),
         "MVTP:UDPReceiver:: Invalid OrvoUDP connect reply size 12"},
        {"zero frame rate", ConnectReply(0x208, kMagic, {0, 1}),
         "MVTP:UDPReceiver:: Invalid OrvoUDP rates 0 48000"},
        {"shorter than flags and magic", Record(1, 0, std::nullopt, {1, 0, 0}),
         "MVTP:UDPReceiver:: Invalid OrvoUDP connect reply size 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvo_test::LogCapture capture;
        // The expected log lines begin with the name passed here.
        mvtp::ReceiverProtocol protocol("MVTP:UDPReceiver", mvtp::kDefaultReceiverParameters);
        mvtp::ReceiverProtocol::Events events;
        protocol.ParseDatagram(c.reply.data(), c.reply.size(), 0, &events);
        EXPECT_FALSE(events.connected);
        EXPECT_FALSE(events.send_connect_ack);
        EXPECT_FALSE(protocol.connected());
        EXPECT_EQ(protocol.protocolMode(), mvtp::ProtocolMode::kPlain);
        EXPECT_EQ(protocol.widths().timestamp, 8u);
        EXPECT_TRUE(capture.Contains(c.log)) << "log line missing: " << c.log;
    }
}

// Flag 0x4 sends only the format; the unknown FourCC is flagged in the events, yet the connection
// still goes ahead with I265 in its place.
TEST_F(RecordsTest, UnknownVideoFormatIsReportedAndPassedOnAsI265) {
    const auto events = Feed(ConnectReply(0x4, kMagic, {FourCC("VP80")}));
    EXPECT_TRUE(events.wrong_format);
    EXPECT_TRUE(events.connected);
    EXPECT_EQ(protocol_.connectInfo().format, FourCC("I265"));
}

// The second reply would switch to the acknowledged mode (flag 0x200, value 1); the mode staying
// plain shows it was only acknowledged, not applied.
TEST_F(RecordsTest, ConnectReplyWhileConnectedOnlyAsksForAnotherAck) {
    ASSERT_TRUE(Feed(ConnectReply(0, kMagic, {})).connected);
    const auto events = Feed(ConnectReply(0x200, kMagic, {1}));
    EXPECT_TRUE(events.send_connect_ack);
    EXPECT_FALSE(events.connected);
    EXPECT_EQ(protocol_.protocolMode(), mvtp::ProtocolMode::kPlain);
}

TEST_F(RecordsTest, RepeatedSessionStartOpensOneSessionAndIsAcknowledgedEachTime) {
    // Expected acknowledgement: header 0x04 (type 4, stream 0, short length), length 4, then
    // session id 0x51 as four little-endian bytes.
    const Bytes ack = {0x04, 0x04, 0x51, 0x00, 0x00, 0x00};
    // Two identical starts in one datagram must still produce a single acknowledgement in the
    // cycle that follows.
    Feed(Cat({SessionStart(0, 1, 0x51), SessionStart(0, 1, 0x51)}));
    EXPECT_EQ(Cycle(), ack);
    Feed(SessionStart(0, 1, 0x51));
    EXPECT_EQ(Cycle(), ack);
    EXPECT_EQ(protocol_.video().sessionCount(), 1u);

    // B + 11 bytes is not a session start.
    Bytes short_payload(15, 0);
    short_payload[4] = 0x77;
    Feed(Record(4, 0, std::nullopt, short_payload));
    // An empty cycle means the short record was neither acknowledged nor counted as a session.
    EXPECT_TRUE(Cycle().empty());
    EXPECT_EQ(protocol_.video().sessionCount(), 1u);
}

// Start(0) opens sessions at packet 1. The tails (fragments 6 and 7, packets 3 and 4) are held
// until the head (fragment 5, packet 2) arrives, and 10 + 10 + 10 bytes reach the declared size of
// 30, so the frame completes in fragment order.
TEST_F(RecordsTest, HeadArrivingAfterTwoOfItsTailsCompletesTheFrame) {
    Start(0);
    const Bytes a = Fill(10, 1), b = Fill(10, 50), c = Fill(10, 100);
    Feed(Tail(10, 3, 6, b));
    Feed(Tail(10, 4, 7, c));
    EXPECT_EQ(protocol_.video().heldFragments(), 2u);
    Feed(Head(9, 2, 0, 5005, 30, 5, a));
    EXPECT_EQ(protocol_.video().heldFragments(), 0u);
    Cycle();
    ASSERT_EQ(video_.size(), 1u);
    EXPECT_EQ(*video_[0].buffer, Cat({a, b, c}));
    EXPECT_EQ(video_[0].session_id, 0x51u);
    EXPECT_EQ(video_[0].timestamp, 5005u);
    // Type 9 is a plain video head, so the key flag stays clear.
    EXPECT_FALSE(video_[0].key);
}

TEST_F(RecordsTest, MalformedRecordsAreSkippedWithoutLosingTheirNeighbours) {
    Start(0);
    orvo_test::LogCapture capture;
    // A head too short for its fixed fields, then a good audio frame.
    Bytes short_head = Record(11, 3, 2, Fill(10, 0));
    Feed(Cat({short_head, Head(11, 3, 0, 0, 4, 0, Fill(4, 9))}));
    // A good audio frame, then a record whose length runs past the datagram.
    Bytes lying = Record(12, 0, 5, Fill(3, 0));
    // Byte 5 sits after the header byte and the 4-byte packet number; 200 runs far past the three
    // bytes that are left.
    lying[5] = 200;  // the length byte, after header and 4-byte packet number
    Feed(Cat({Head(11, 4, 1, 1024, 4, 1, Fill(4, 19)), lying}));
    // A numbered record cut inside its packet number, and a lone stray byte.
    Feed(Bytes{0x0A, 0x09, 0x00});
    // The trailing 0x0C is a type-12 header with nothing after it.
    Feed(Cat({Head(11, 6, 2, 2048, 4, 2, Fill(4, 29)), Bytes{0x0C}}));
    // A tail too short for its fragment number.
    Feed(Record(12, 0, 7, Fill(2, 0)));

    Cycle();
    ASSERT_EQ(audio_.size(), 3u);
    EXPECT_EQ(*audio_[0].buffer, Fill(4, 9));
    EXPECT_EQ(*audio_[1].buffer, Fill(4, 19));
    EXPECT_EQ(*audio_[2].buffer, Fill(4, 29));
    // Packets 2, 3, 4, 6 and 7 were whole records; 5 lied about its length
    // and the cut one never showed its number.
    EXPECT_EQ(protocol_.transportCounters().packets_received, 5u);
    EXPECT_TRUE(capture.Contains("MVTP:UDPReceiver: Invalid Tail size"));
}

TEST_F(RecordsTest, DuplicatePacketIsCountedAndAppliedOnce) {
    Start(0);
    // The same head arrives three times, twice in one datagram; a single frame, one packet and 8
    // payload bytes prove it was applied once.
    const Bytes head = Head(9, 2, 0, 0, 8, 0, Fill(8, 3));
    Feed(Cat({head, head}));
    Feed(head);
    Cycle();
    EXPECT_EQ(video_.size(), 1u);
    EXPECT_EQ(protocol_.transportCounters().packets_received, 1u);
    EXPECT_EQ(protocol_.transportCounters().video_payload_bytes, 8u);
}

TEST_F(RecordsTest, HeadsThatCannotStartAFrameAreRefused) {
    orvo_test::LogCapture capture;
    Feed(ConnectReply(0, kMagic, {}));
    // A head before any session start has no session to join and is refused.
    Feed(Head(9, 2, 0, 0, 8, 0, Fill(8, 3)));
    EXPECT_TRUE(capture.Contains("MVTP:UDPReceiver: CollectFrameHead: Invalid session"));

    Feed(SessionStart(0, 1, 0x51));
    // Frame 4 is left incomplete (8 of 100 bytes), so the second head for frame 4 finds it still
    // assembling.
    Feed(Head(9, 3, 4, 0, 100, 10, Fill(8, 3)));  // frame 4, incomplete
    Feed(Head(9, 4, 4, 0, 100, 20, Fill(8, 3)));  // frame 4 again, other fragment
    EXPECT_TRUE(capture.Contains("MVTP:UDPReceiver: CollectFrameHead: Frame already exists"));

    // The size comes from the network and sizes the buffer: refuse absurd ones.
    Feed(Head(9, 5, 5, 0, 0xFFFFFFFF, 30, Fill(8, 3)));
    // Only frame 4 remains in assembly, so the head declaring 0xFFFFFFFF bytes never started a
    // frame.
    EXPECT_EQ(protocol_.video().framesInAssembly(), 1u);
}

TEST_F(RecordsTest, RepeatedCameraRequestIsAppliedOnceButAcknowledgedAgain) {
    Start(1);
    // Expected acknowledgement: 0x28 is type 8 on stream 1 with a short length, then length 2 and
    // request id 5 as two bytes.
    const Bytes ack = {0x28, 0x02, 0x05, 0x00};
    // Request 5 marks frame 0 as key; its repeat (same identifier, new
    // content) would mark frame 1 and must not.
    Feed(Record(5, 0, std::nullopt, {0x05, 0x00, 0, 0, 0, 0, 0x01, 0x00}));
    EXPECT_TRUE(Contains(Cycle(), ack));
    // Identical to the first request except for the four bytes after the identifier, which here
    // name frame 1.
    Feed(Record(5, 0, std::nullopt, {0x05, 0x00, 1, 0, 0, 0, 0x01, 0x00}));
    EXPECT_TRUE(Contains(Cycle(), ack));

    Feed(Head(9, 2, 0, 0, 4, 0, Fill(4, 1)));
    Feed(Head(9, 3, 1, 1001, 4, 1, Fill(4, 2)));
    Cycle();
    ASSERT_EQ(video_.size(), 2u);
    // Only frame 0 is a key frame, which shows the repeated request was not applied.
    EXPECT_TRUE(video_[0].key);
    EXPECT_FALSE(video_[1].key);
}

TEST_F(RecordsTest, KeyFrameHeadSetsTheKeyFlag) {
    Start(0);
    // Type 13 is the key-frame head; the audio head in the same test shows audio frames carry the
    // audio session's id.
    Feed(Head(13, 2, 0, 0, 4, 0, Fill(4, 1)));
    Feed(Head(11, 3, 0, 0, 4, 1, Fill(4, 1)));
    Cycle();
    ASSERT_EQ(video_.size(), 1u);
    EXPECT_TRUE(video_[0].key);
    ASSERT_EQ(audio_.size(), 1u);
    EXPECT_EQ(audio_[0].session_id, 0xA1u);
}

TEST_F(RecordsTest, FramesTakeTheSessionTheirHeadPacketFallsIn) {
    // Sessions 0x51 and 0xA1 start at packet 1, then a new video session 0x52 starts at packet
    // 100.
    Start(0, 0, 1);
    Feed(SessionStart(0, 100, 0x52));
    Feed(Head(9, 99, 0, 0, 4, 0, Fill(4, 1)));
    Feed(Head(9, 100, 1, 0, 4, 1, Fill(4, 2)));
    Cycle();
    ASSERT_EQ(video_.size(), 2u);
    // Packet 99 falls before the new session's first packet and keeps the old session; packet 100
    // is the first to take the new one.
    EXPECT_EQ(video_[0].session_id, 0x51u);
    EXPECT_EQ(video_[1].session_id, 0x52u);
}

TEST_F(RecordsTest, NarrowWidthsWrapAndStillReassemble) {
    // Widths word 0x0000: every number is one byte wide.
    Feed(ConnectReply(0x2, kMagic, {0x0000}));
    const Widths w{1, 1, 1, 1};
    Feed(SessionStart(0, 100, 0x51, w));
    Cycle();
    // 300 one-fragment frames: packet, frame and fragment numbers all wrap.
    for (uint64_t i = 0; i < 300; ++i) {
        // size_bytes 1 gives a one-byte frame size and stream 0 in the header; each frame is a
        // single 2-byte head with fragment number i.
        Feed(Head(9, 100 + i, i, i * 3, 2, i, Fill(2, static_cast<uint8_t>(i)), w, 1));
        if (i % 50 == 49)
            Cycle();
    }
    Cycle();
    ASSERT_EQ(video_.size(), 300u);
    for (uint64_t i = 0; i < 300; ++i) {
        // Only the low byte of frame number and timestamp was sent, yet frame 299 and timestamp
        // 897 must come back whole, so the receiver has to extend the numbers past each wrap.
        EXPECT_EQ(video_[i].frame_number, i);
        EXPECT_EQ(video_[i].timestamp, i * 3);
    }
}

}  // namespace
}  // namespace mvtp_test

// The datagram the receiver sends each cycle, byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/transport/protocol_fixture.h"

namespace mvtp_test {
namespace {

using FeedbackTest = ProtocolTest;

// A 4-byte tail on packet `n` (fragment n); its data is never looked at here.
Bytes Packet(uint64_t n) {
    return Tail(10, n, n, Fill(4, 0));
}

TEST_F(FeedbackTest, MissingPacketIsAskedForOnceAsASingleRun) {
    Start(1, 0, 10);
    Feed(Cat({Packet(10), Packet(12)}));
    // Resend id 0: run {11, count byte 0}; the Confirm (id 1) of 10 and 12
    // rides along at once.
    const Bytes expected = {0x07, 0x07, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00,  //
                            0x08, 0x0C, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00,  //
                            0x0C, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Cycle(), expected);
    Advance(10);
    EXPECT_TRUE(Cycle().empty()) << "11 must not be asked for again";

    // The camera's Confirm (its request 0x0300) says it sent 11 and 12 again;
    // 11 is still missing, so it is asked for again, and the camera's
    // request is acknowledged.
    Feed(Record(8, 0, std::nullopt, {0x00, 0x03, 0x0B, 0, 0, 0, 0x00, 0x0C, 0, 0, 0, 0x00}));
    const Bytes again = {0x07, 0x07, 0x02, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00,  //
                         0x28, 0x02, 0x00, 0x03};
    EXPECT_EQ(Cycle(), again);

    Feed(Packet(11));
    EXPECT_EQ(protocol_.transportCounters().packets_recovered, 1u);
    EXPECT_EQ(protocol_.transportCounters().packets_requested, 2u);
}

TEST_F(FeedbackTest, ConfirmAloneGoesOutAtMostEvery50ms) {
    Start(1, 0, 20);
    Advance(50);
    Feed(Packet(20));
    const Bytes confirm_20 = {0x08, 0x07, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Cycle(), confirm_20);
    Advance(10);
    Feed(Packet(21));
    EXPECT_TRUE(Cycle().empty());
    Advance(40);
    // Confirm id 1 of 21, then the unacknowledged Confirm id 0 repeated.
    const Bytes expected = {0x08, 0x07, 0x01, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00,  //
                            0x08, 0x07, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Cycle(), expected);
}

TEST_F(FeedbackTest, UnansweredResendIsRepeatedEvery50msUntil450ms) {
    Start(1, 0, 10);
    Feed(Cat({Packet(10), Packet(12)}));
    Cycle();
    Feed(Record(8, 1, std::nullopt, {0x01, 0x00}));  // the camera heard Confirm id 1
    const Bytes resend = {0x07, 0x07, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00};
    std::vector<int> repeated_at_ms;
    for (int ms = 25; ms <= 600; ms += 25) {
        Advance(25);
        const Bytes datagram = Cycle();
        if (datagram.empty())
            continue;
        EXPECT_EQ(datagram, resend) << "at " << ms << " ms";
        repeated_at_ms.push_back(ms);
    }
    EXPECT_EQ(repeated_at_ms, (std::vector<int>{50, 100, 150, 200, 250, 300, 350, 400, 450}));
    EXPECT_EQ(protocol_.storedRequestCount(), 0u);
    EXPECT_EQ(protocol_.transportCounters().packets_lost, 1u) << "11 never came";
}

TEST_F(FeedbackTest, ThreeSessionStartsAreAcknowledgedInAscendingOrder) {
    Feed(Cat({SessionStart(0, 1, 30), SessionStart(1, 1, 10), SessionStart(0, 1, 20)}));
    const Bytes expected = {0x24, 0x04, 0x0A, 0x00, 0x00, 0x00,  //
                            0x04, 0x04, 0x14, 0x00, 0x00, 0x00,  //
                            0x04, 0x04, 0x1E, 0x00, 0x00, 0x00};
    EXPECT_EQ(Cycle(), expected);
}

TEST_F(FeedbackTest, DatagramWithEightBytesLeftTakesNoConfirm) {
    Start(1, 0, 1);
    Advance(100);
    // 241 session acknowledgements fill 1446 of the 1452 bytes.
    Bytes starts;
    for (uint32_t i = 0; i < 241; ++i) {
        const Bytes s = SessionStart(0, 1, 1000 + i);
        starts.insert(starts.end(), s.begin(), s.end());
    }
    Feed(starts);
    Feed(Packet(1));
    const Bytes full = Cycle();
    ASSERT_EQ(full.size(), 1446u);
    EXPECT_EQ(full[1440], 0x04) << "the last record is a session acknowledgement";
    Advance(1);
    const Bytes confirm_1 = {0x08, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Cycle(), confirm_1) << "the waiting number goes out in the next cycle";
}

TEST_F(FeedbackTest, StatisticsRecordCarriesTheCountersEvery250ms) {
    Start(1, 1, 1);
    Feed(Cat({Packet(1), Packet(2)}));
    Advance(250);
    Bytes expected = {0x08, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,  // Confirm {1, +1}
                      0x05, 0x38, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const uint64_t counters[6] = {2, 0, 0, 0, 0, 8};  // received ... video payload bytes
    for (uint64_t c : counters)
        Put(&expected, c, 8);
    EXPECT_EQ(Cycle(), expected);
    Advance(100);
    const Bytes repeat_only = {0x08, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(Cycle(), repeat_only);
}

// Mode 0 writes the Resend's first packet number at the packet-number width
// and reads the camera's list of resent packets at the frame-number width.
// The widths differ here (4 and 2 bytes), so reading or writing either list
// at the other width shows.
TEST_F(FeedbackTest, ModeZeroResendListsOffsetsFromItsFirstNumber) {
    // Widths word 0x1337: timestamps 8, packets 4, fragments 4, frames 2 bytes.
    ASSERT_TRUE(Feed(ConnectReply(0x202, kMagic, {0x1337, 0})).connected);
    Feed(Cat({SessionStart(0, 10, 0x51), SessionStart(1, 10, 0xA1)}));
    Cycle();
    Feed(Cat({Packet(10), Packet(12), Packet(15)}));
    const Bytes resend = {0x07, 0x08, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x02, 0x03};
    EXPECT_EQ(Cycle(), resend);

    // The camera resent 11 and 14 (2-byte numbers) and heard request 0; 13
    // stays asked for.
    Feed(Cat({Record(8, 0, std::nullopt, {0x0B, 0x00, 0x0E, 0x00}),
              Record(8, 1, std::nullopt, {0, 0})}));
    const Bytes resend_again = {0x07, 0x07, 0x01, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x03};
    EXPECT_EQ(Cycle(), resend_again);
    Advance(50);
    EXPECT_EQ(Cycle(), resend_again) << "only the unacknowledged request is repeated";
}

TEST_F(FeedbackTest, LongResendTakesATwoByteLengthAndSpillsIntoTheNextRecord) {
    Start(1, 0, 0);
    // Every other packet of 0..600 arrives: 300 single gaps, 5 bytes a run.
    Bytes even;
    for (uint64_t n = 0; n <= 600; n += 2) {
        const Bytes p = Packet(n);
        even.insert(even.end(), p.begin(), p.end());
    }
    Feed(even);
    const Bytes d = Cycle();
    // First Resend: 204 runs, payload 1022 (the 1,024-byte bound).
    ASSERT_GE(d.size(), 1030u);
    EXPECT_EQ(d[0], 0x87);
    EXPECT_EQ(d[1] | (d[2] << 8), 1022);
    EXPECT_EQ((Bytes{d.begin() + 5, d.begin() + 15}),
              (Bytes{0x01, 0, 0, 0, 0x00, 0x03, 0, 0, 0, 0x00}));
    // Second Resend, cut by the datagram's 1452 bytes: 84 runs from 409.
    ASSERT_EQ(d.size(), 1025u + 425u);
    EXPECT_EQ(d[1025], 0x87);
    EXPECT_EQ(d[1026] | (d[1027] << 8), 422);
    EXPECT_EQ((Bytes{d.begin() + 1028, d.begin() + 1034}), (Bytes{0x01, 0x00, 0x99, 0x01, 0, 0}));
    EXPECT_EQ(protocol_.transportCounters().packets_requested, 204u + 84u);

    Advance(1);
    const Bytes rest = Cycle();
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest[0], 0x07);
    EXPECT_EQ(rest[1], 2 + 12 * 5) << "the last 12 gaps";
    EXPECT_EQ(protocol_.transportCounters().packets_requested, 300u);
}

TEST_F(FeedbackTest, VeryLateDuplicateDoesNotReopenAForgottenStretch) {
    Start(1, 0, 10);
    Bytes burst;
    for (uint64_t n = 10; n <= 20; ++n) {
        const Bytes p = Packet(n);
        burst.insert(burst.end(), p.begin(), p.end());
    }
    Feed(burst);
    Cycle();
    Advance(500);
    Cycle();  // 10..20 are forgotten
    // A copy of 12 shows up long after, then new traffic resumes at 30.
    Feed(Cat({Packet(12), Packet(30)}));
    const Bytes d = Cycle();
    for (size_t at = 0; at + 1 < d.size(); at += 2 + d[at + 1]) {
        EXPECT_NE(d[at] & 0x1F, 7) << "nothing below 30 is asked for again";
    }
    EXPECT_EQ(protocol_.transportCounters().packets_received, 12u);
}

}  // namespace
}  // namespace mvtp_test

/*
 * Checks that mvtp::NumberSpace turns a truncated wire number of a given byte width into a full
 * 64-bit number, relative to the last number it accepted. The table covers forward wraps, late
 * numbers and the edges of the 64-bit range. A long stream test follows a counter through many
 * 1-byte wraps, with late arrivals mixed in. Peek must give the same result as Extend without
 * moving last(), and Extend only ever moves last() forward.
 */
#include "webcam/transport/sequence_number.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// One table row: a 1-byte wire number wraps every 256 values, so last 250 with wire 3 is read as
// 256 + 3 = 259, nine ahead of 250.
struct Case {
    const char* what;
    // Bytes of the number carried on the wire, from 1 to 8.
    unsigned width;
    uint64_t last;
    uint64_t wire;
    uint64_t expected;
    // Value of last() after Extend: unchanged whenever the widened number is not ahead of `last`.
    uint64_t last_after;
};

// clang-format off
constexpr Case kCases[] = {
    {"ahead in the same epoch",               1, 0,                    5,    5,                    5},
    {"exactly half ahead still ahead",        1, 0,                    128,  128,                  128},
    {"more than half ahead at the start",     1, 0,                    129,  129,                  0},
    {"wraps forward into the next epoch",     1, 250,                  3,    259,                  259},
    {"late number behind the last",           1, 259,                  250,  250,                  259},
    {"the last number again",                 1, 259,                  3,    259,                  259},
    {"half ahead from a round value",         1, 0x1000,               0x80, 0x1080,               0x1080},
    {"just over half: previous epoch",        1, 0x1000,               0x81, 0x0F81,               0x1000},
    {"4-byte wrap forward",                   4, 0xFFFFFFF0,           0x10, 0x100000010,          0x100000010},
    {"4-byte late number across the wrap",    4, 0x100000010,          0xFFFFFFF0, 0xFFFFFFF0,     0x100000010},
    {"no earlier epoch yet: taken as it is",  2, 0x100,                0x8101, 0x8101,             0x100},
    {"top epoch: next epoch would wrap",      1, 0xFFFFFFFFFFFFFF10,   0x05, 0xFFFFFFFFFFFFFF05,   0xFFFFFFFFFFFFFF10},
    {"8 bytes: a larger number moves on",     8, 100,                  200,  200,                  200},
    {"8 bytes: a smaller one is returned",    8, 100,                  50,   50,                   100},
    {"8 bytes: the largest value",            8, 0,                    ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}},
};
// clang-format on

TEST(NumberSpaceTest, WidensWireNumbersAgainstTheLastAccepted) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each row starts a fresh space at `last`, so rows do not depend on one another.
        mvtp::NumberSpace space(c.last);
        EXPECT_EQ(space.Peek(c.wire, c.width), c.expected);
        EXPECT_EQ(space.last(), c.last) << "Peek must not move the space";
        EXPECT_EQ(space.Extend(c.wire, c.width), c.expected);
        EXPECT_EQ(space.last(), c.last_after);
    }
}

// 5000 numbers in 1-byte form wrap the 256-value space nineteen times.
TEST(NumberSpaceTest, FollowsAStreamAcrossManyWraps) {
    mvtp::NumberSpace space;
    for (uint64_t n = 1; n < 5000; ++n) {
        // Only the low byte reaches the space, yet the full counter must come back every time.
        ASSERT_EQ(space.Extend(n & 0xFF, 1), n);
        // A number three behind arrives late and does not move the space back.
        if (n > 3) {
            ASSERT_EQ(space.Extend((n - 3) & 0xFF, 1), n - 3);
        }
    }
    // The late numbers never moved last() back, so it ends at the final in-order number.
    EXPECT_EQ(space.last(), 4999u);
}

}  // namespace

/*
 * Table tests for decoders::RewriteLengthPrefixedH264, which works in place on a byte buffer and
 * reports whether it rewrote it. Each case gives the input, the expected return value and the
 * bytes afterwards. A chain of 4-byte big-endian lengths that covers the buffer, leaving at most a
 * remainder shorter than a prefix, has every length replaced by 00 00 00 01, unless the first
 * length is already 1. Annex-B data, a length running past the end and a buffer shorter than a
 * prefix are left unchanged.
 */
#include "webcam/decoders/h264_length_prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct RewriteCase {
    const char* name;
    Bytes input;
    bool rewritten;
    Bytes expected;  // the bytes afterwards
};

class RewriteLengthPrefixedTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteLengthPrefixedTest, RewritesOnlyWellFormedLengthChains) {
    Bytes bytes = GetParam().input;
    EXPECT_EQ(decoders::RewriteLengthPrefixedH264(bytes.data(), bytes.size()),
              GetParam().rewritten);
    EXPECT_EQ(bytes, GetParam().expected);
}

Bytes Repeat(uint8_t value, size_t count) {
    return Bytes(count, value);
}

// Joins byte vectors in order; used to build the large Annex-B case.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// An Annex-B unit opening with a 3-byte start code: 00 00 01 65 reads as a
// first length of 0x165 = 357, which fits this 400-byte frame. The 4 bytes
// it then lands on (slice data) read as a length far past the end.
const Bytes kShortStartCodeUnit = Concat(
    {{0x00, 0x00, 0x01, 0x65}, Repeat(0x88, 357), {0x84, 0x21, 0x3F, 0x10}, Repeat(0x77, 35)});

// In TwoUnits, lengths 2 and 3 exactly cover 67 42 and 65 88 80, so both prefixes become 00 00 00
// 01. In EmptyUnitInTheChain, a zero length is accepted and the next prefix, already 1, stays as
// it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteLengthPrefixedTest,
    ::testing::Values(
        RewriteCase{"AnnexB",
                    {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68},
                    false,
                    {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}},
        RewriteCase{"TwoUnits",
                    {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 3, 0x65, 0x88, 0x80},
                    true,
                    {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88, 0x80}},
        RewriteCase{"LengthOfOneIsAStartCode",
                    {0, 0, 0, 1, 0x09, 0xAB, 0xCD},
                    false,
                    {0, 0, 0, 1, 0x09, 0xAB, 0xCD}},
        RewriteCase{"TrailingThreeBytesKept",
                    {0, 0, 0, 2, 0x67, 0x42, 0xAB, 0xCD, 0xEF},
                    true,
                    {0, 0, 0, 1, 0x67, 0x42, 0xAB, 0xCD, 0xEF}},
        RewriteCase{"EmptyUnitInTheChain",
                    {0, 0, 0, 0, 0, 0, 0, 1, 0x09},
                    true,
                    {0, 0, 0, 1, 0, 0, 0, 1, 0x09}},
        RewriteCase{
            "FirstLengthPastTheEnd", {0, 0, 0, 9, 0x67, 0x42}, false, {0, 0, 0, 9, 0x67, 0x42}},
        RewriteCase{"LaterLengthPastTheEnd",
                    {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 9, 0x65},
                    false,
                    {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 9, 0x65}},
        RewriteCase{"ShortStartCodeAnnexB", kShortStartCodeUnit, false, kShortStartCodeUnit},
        RewriteCase{"TooShort", {0, 0, 2}, false, {0, 0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

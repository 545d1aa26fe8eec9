// The simulated camera's frame sources: Annex-B splitting and record files.

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/camera-sim/mvtp/frame_source.h"

namespace {

using Bytes = std::vector<uint8_t>;
using camera_sim::SplitAnnexB;
using camera_sim::VideoCodec;

// Prefixes the NAL bytes with a four-byte start code, or the three-byte form when long_start_code
// is false, so the splitter is tested on both.
Bytes Nal(std::initializer_list<uint8_t> bytes, bool long_start_code = true) {
    Bytes out = long_start_code ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    out.insert(out.end(), bytes);
    return out;
}

// Concatenates the parts in order, so each expected unit is built from the same pieces that make
// up the stream.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AnnexBSplitTest, H264UnitsStartAtNewPicturesDelimitersAndParameterSets) {
    const Bytes sps = Nal({0x67, 0x42, 0x00}), pps = Nal({0x68, 0xCE}, false);
    const Bytes idr = Nal({0x65, 0x88, 0x11});
    const Bytes first = Nal({0x41, 0x9A, 0x22}),
                second = Nal({0x41, 0x40, 0x33});  // first_mb 0 / not 0
    const Bytes aud = Nal({0x09, 0xF0});
    // Expected split is sps+pps+idr, first+second, aud+first and sps+idr: the delimiter and the
    // second sps each open a unit, and the slice that follows joins that unit.
    const Bytes stream = Join({sps, pps, idr, first, second, aud, first, sps, idr});
    const auto units = SplitAnnexB(stream, VideoCodec::kH264);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0].bytes, Join({sps, pps, idr}));
    EXPECT_TRUE(units[0].key);
    EXPECT_EQ(units[1].bytes, Join({first, second})) << "two slices of one picture";
    EXPECT_FALSE(units[1].key);
    EXPECT_EQ(units[2].bytes, Join({aud, first}));
    EXPECT_EQ(units[3].bytes, Join({sps, idr}));
    EXPECT_TRUE(units[3].key);
}

TEST(AnnexBSplitTest, H265KeyFramesAreIrapPictures) {
    const Bytes vps = Nal({0x40, 0x01, 0x0C}), sps = Nal({0x42, 0x01, 0x01}),
                pps = Nal({0x44, 0x01, 0xC1});
    const Bytes idr = Nal({0x26, 0x01, 0xAF});    // IDR_W_RADL, first slice segment
    const Bytes trail = Nal({0x02, 0x01, 0xD0});  // TRAIL_R, first slice segment
    const Bytes more = Nal({0x02, 0x01, 0x50});   // TRAIL_R, a later segment
    // The VPS, SPS and PPS join the IDR that follows them, and the segment whose first-slice bit
    // is clear stays in the TRAIL_R unit it continues.
    const auto units = SplitAnnexB(Join({vps, sps, pps, idr, trail, more}), VideoCodec::kH265);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].bytes, Join({vps, sps, pps, idr}));
    EXPECT_TRUE(units[0].key);
    EXPECT_EQ(units[1].bytes, Join({trail, more}));
    EXPECT_FALSE(units[1].key);
}

TEST(AccessUnitFileTest, RecordFileIsReadInOrderAndRepeated) {
    orvo_test::TempDir dir;
    const std::string path = dir.File("units.bin");
    {
        std::ofstream out(path, std::ios::binary);
        // Each record is a four-byte little-endian length, a key-flag byte, then that many bytes;
        // the last record claims 9 bytes but holds only 1.
        const char records[] = {3, 0, 0, 0, 1, 'a', 'b', 'c',  // key frame "abc"
                                1, 0, 0, 0, 0, 'd',            // frame "d"
                                9, 0, 0, 0, 0, 'e'};           // cut short: left out
        out.write(records, sizeof(records));
    }
    camera_sim::AccessUnitFileSource source(path, VideoCodec::kH264, {});
    camera_sim::SourceFrame frame;
    const Bytes expected[] = {{'a', 'b', 'c'}, {'d'}, {'a', 'b', 'c'}};
    // Index 2 wraps back to the first record, so the file plays in a loop and the truncated third
    // record never appears.
    for (uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(source.NextVideo(i, &frame));
        EXPECT_EQ(frame.bytes, expected[i]);
        EXPECT_EQ(frame.key, i != 1);
    }
    // A missing file must throw from the constructor rather than give an empty source.
    EXPECT_THROW(camera_sim::AccessUnitFileSource(dir.File("missing"), VideoCodec::kH264, {}),
                 std::runtime_error);
}

}  // namespace

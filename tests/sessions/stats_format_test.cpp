// The small shared pieces: the resolution table and names, the "%N%"
// formatter and the bit-rate meter.

#include <gtest/gtest.h>

#include "webcam/sessions/stats_format.h"
#include "webcam/sessions/stream_session.h"
#include "webcam/sessions/stream_types.h"

namespace {

// Indices outside 0 to 5, here 7 and -1, fall back to the 720p row's size and bit rates under the
// name "unknown".
TEST(ResolutionTable, RowsNamesAndOutOfRange) {
    struct Row {
        VideoResolution index;
        const char* name;
        uint32_t w, h, min, max;
    };
    const Row rows[] = {
        {0, "360p", 640, 360, 800, 1500},      {1, "480p", 848, 480, 2000, 2000},
        {2, "540p", 960, 540, 2000, 2000},     {3, "720p", 1280, 720, 4000, 4000},
        {4, "1080p", 1920, 1080, 6000, 6000},  {5, "2160p", 3840, 2160, 14000, 14000},
        {7, "unknown", 1280, 720, 4000, 4000}, {-1, "unknown", 1280, 720, 4000, 4000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        const ResolutionRow& row = ResolutionTable::Get(r.index);
        EXPECT_STREQ(VideoResolutionName(r.index), r.name);
        EXPECT_EQ(row.width, r.w);
        EXPECT_EQ(row.height, r.h);
        EXPECT_EQ(row.min_kbps, r.min);
        EXPECT_EQ(row.max_kbps, r.max);
    }
}

// H.264 takes the row's rates as they are (row 0: 800 to 1500 kbps), while H.265 uses encoder type
// 2 and sets both limits to six tenths of the row's minimum: 4000 × 0.6 = 2400.
TEST(ConnectParams, H264UsesTheRowH265SixTenthsOfTheMinimum) {
    auto p = QStreamSession::ConnectParamsFor(3, false);
    EXPECT_EQ(p.width, 1280u);
    EXPECT_EQ(p.height, 720u);
    EXPECT_EQ(p.enc_type, 1);
    EXPECT_EQ(p.bitrate_max_kbps, 4000u);
    EXPECT_EQ(p.bitrate_min_kbps, 4000u);
    p = QStreamSession::ConnectParamsFor(3, true);
    EXPECT_EQ(p.enc_type, 2);
    EXPECT_EQ(p.bitrate_max_kbps, 2400u);
    EXPECT_EQ(p.bitrate_min_kbps, 2400u);
    p = QStreamSession::ConnectParamsFor(0, false);
    EXPECT_EQ(p.bitrate_max_kbps, 1500u);
    EXPECT_EQ(p.bitrate_min_kbps, 800u);
    EXPECT_EQ(p.audio_bitrate_kbps, 128u);
    EXPECT_EQ(p.frame_rate.time_scale, 30000u);
    EXPECT_EQ(p.frame_rate.value, 1001u);
}

// %N% inserts argument N, may repeat, and %% yields one percent sign; each malformed pattern
// throws CParseError with its own message, and an index beyond the given arguments throws too.
TEST(StatsFormat, PlaceholdersAndErrors) {
    EXPECT_EQ(StatsFormat::Format("a=%0%, b=%1%, 100%%, again %0%", 1.5, "x"),
              "a=1.5, b=x, 100%, again 1.5");
    struct Bad {
        const char* pattern;
        const char* message;
    };
    const Bad bad[] = {
        {"tail %", "end of format string after '%'"},
        {"open %1 here", "closing '%' expected in format string"},
        {"open %1", "closing '%' expected in format string"},
        {"none %x%", "closing '%' expected in format string"},
    };
    for (const Bad& b : bad) {
        try {
            StatsFormat::Format(b.pattern, 1, 2);
            ADD_FAILURE() << b.pattern;
        } catch (const base::CParseError& e) {
            EXPECT_STREQ(e.what(), b.message) << b.pattern;
        }
    }
    EXPECT_THROW(StatsFormat::Format("%5%", 1), base::CParseError);
}

// The rate is the byte total × 8 over the span from the first to the latest stamp: with 30000
// units per second, stamps 1000 to 31000 span one second, and 3 × 5000 bytes give 120,000 bits.
// The out-of-order stamp adds bytes but does not shorten the span; Reset clears the data and keeps
// the units.
TEST(BitRateMeter, BitsOverTheTimeStampSpan) {
    BitRateMeter meter;
    EXPECT_EQ(meter.Read(), 0u);
    meter.SetUnitsPerSecond(30000);
    meter.Add(1000, 5000);
    EXPECT_EQ(meter.Read(), 0u);  // one stamp spans no time
    meter.Add(31000, 5000);       // one second later
    meter.Add(16000, 5000);       // out of order: the span stays
    EXPECT_EQ(meter.Read(), 15000u * 8);
    meter.Reset();
    EXPECT_EQ(meter.Read(), 0u);
    EXPECT_EQ(meter.unitsPerSecond(), 30000u);
}

}  // namespace

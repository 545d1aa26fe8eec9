/*
 * Tests how the transport library names, formats and passes on its log lines. For the fixture
 * tests, Collect is installed as the library's log sink, and the earlier sink is put back
 * afterwards; the lines collect in a mutex-guarded global list. The standalone tests cover the
 * joined log name of an entity and the default route into the application log.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"
#include "webcam/base/library_log.h"
#include "webcam/base/log_entity.h"

namespace {

TEST(LogEntityTest, LogNameJoinsPrefixAndClassWordWithin64Characters) {
    struct Case {
        std::string prefix;
        std::string class_word;
        std::string expected;
    };
    // A 60-character prefix keeps only four letters of the class word; a 70-character prefix is
    // cut to 64 and keeps the colon but no class word; an empty prefix still keeps the colon.
    const Case cases[] = {
        {"MVTP", "UDPReceiver", "MVTP:UDPReceiver"},
        {std::string(60, 'p'), "CSyncInput", std::string(60, 'p') + ":CSyn"},
        {std::string(70, 'p'), "CSyncInput", std::string(64, 'p') + ":"},
        {"", "CSyncInput", ":CSyncInput"},
    };
    for (const Case& c : cases) {
        const ILogEntity entity(c.prefix, c.class_word);
        EXPECT_EQ(entity.logName(), c.expected);
        EXPECT_EQ(entity.logPrefix(), c.prefix);
    }
}

std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_lines;

// Takes the lock before appending, so lines logged from several threads do not race on g_lines.
void Collect(int32_t level, const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(level, std::string(text, length));
}

class LibraryLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        // Keeps the sink that was in place, so TearDown can restore it and later tests see the
        // default route again.
        previous_ = transport::SetLibraryLogFunction(&Collect);
    }
    void TearDown() override { transport::SetLibraryLogFunction(previous_); }

    transport::LibraryLogFunction previous_ = nullptr;
};

TEST_F(LibraryLogTest, PrintfLinesAreCutAt2048Bytes) {
    const std::string long_text(3000, 'x');
    transport::LibraryLog(transport::kLogError, "%s:: fd: %d %s", "MVTP:UDPReceiver", 7,
                          long_text.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].first, transport::kLogError);
    // 3000 x's plus the prefix run past the limit, so exactly 2048 bytes arrive, and the start of
    // the formatted text is what is kept.
    EXPECT_EQ(g_lines[0].second.size(), 2048u);
    EXPECT_EQ(g_lines[0].second.rfind("MVTP:UDPReceiver:: fd: 7 xxx", 0), 0u);
}

TEST_F(LibraryLogTest, StreamHandsOnALineWhenAWriteEndsWithALineBreak) {
    transport::LogStream buffer;
    std::ostream stream(&buffer);
    stream << "Creating UDP socket with host: "
           << "10.0.0.2";
    EXPECT_TRUE(g_lines.empty());
    stream << " and port: " << 0 << '\n';
    // Only a write that ends with a line break hands the line on; the break inside this write
    // stays part of the pending line.
    stream << "a\nb";  // a break inside a write does not end the line
    EXPECT_EQ(g_lines.size(), 1u);
    // The trailing CR LF is stripped from the line that is handed on, as the expectation for
    // g_lines[1] shows.
    stream << "\r\n";
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].second, "Creating UDP socket with host: 10.0.0.2 and port: 0");
    EXPECT_EQ(g_lines[1].second, "a\nb");
}

TEST_F(LibraryLogTest, NullStreamAndTraceDropEverything) {
    transport::NullStream null;
    null << "anything" << 42 << '\n';
    transport::TraceStream() << "trace" << '\n';
    EXPECT_TRUE(g_lines.empty());
}

// No sink is installed here, so the line goes through the default route and is checked with
// orvo_test::LogCapture.
TEST(LibraryLogBridgeTest, LinesReachTheApplicationLogByDefault) {
    orvo_test::LogCapture capture;
    transport::LibraryLog(transport::kLogInfo, "%s:: Invalid OrvoUDP version %X",
                          "MVTP:UDPReceiver", 0x32504455u);
    EXPECT_TRUE(capture.Contains("MVTP:UDPReceiver:: Invalid OrvoUDP version 32504455"));
    // A line the facade cannot convert is dropped, not thrown into the caller.
    EXPECT_NO_THROW(transport::LibraryLog(transport::kLogInfo, "%s", "\xff\xfe"));
}

}  // namespace

// The exception log is rate-limited by one counter for the whole process, so
// this test has a process of its own.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/decoders/media_fixtures.h"
#include "tests/support/log_capture.h"
#include "webcam/decoders/video_decoder_ffmpeg.h"

namespace {

TEST(VideoDecoderFFmpegExceptionLogTest, LogsTheFirstExceptionAndThenOneInEvery101) {
    orvo_test::LogCapture log;
    orvo_test::VideoStreamOptions options;
    options.frames = 30;
    options.gop = 30;
    const orvo_test::AccessUnits units = orvo_test::EncodeVideo(options);
    constexpr size_t kExceptions = 203;

    orvo_test::RecordingVideoObserver observer;
    observer.SetOnPicture(
        [](size_t count) { throw std::runtime_error("boom " + std::to_string(count)); });
    {
        // Room for every frame: the live-stream bound would drop most of a
        // burst queued at once.
        VideoDecoderFFmpeg decoder(0, &observer, 30000, 1001, kExceptions);
        // The stream over and over: each round starts with its key frame.
        for (size_t i = 0; i < kExceptions; ++i) {
            decoder.Decode(orvo_test::MakeFrame(units[i % units.size()], i));
        }
        ASSERT_TRUE(observer.WaitForPictures(kExceptions, std::chrono::seconds(60)));
    }  // joined: the last exception has been handled

    std::vector<std::string> logged;
    for (const std::string& line : log.Lines()) {
        if (line.find("***FFmpeg exception") != std::string::npos) {
            logged.push_back(line);
        }
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"***FFmpeg exception boom 1",
                                                "***FFmpeg exception boom 102",
                                                "***FFmpeg exception boom 203"}));
}

}  // namespace

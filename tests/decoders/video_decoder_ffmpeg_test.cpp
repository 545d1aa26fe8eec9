#include "webcam/decoders/video_decoder_ffmpeg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/decoders/media_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using orvo_test::AccessUnits;
using orvo_test::MakeFrame;
using orvo_test::Picture;
using orvo_test::RecordingVideoObserver;
using orvo_test::VideoCodec;
using orvo_test::VideoStreamOptions;

// Generous: the threaded tests also run under ThreadSanitizer.
constexpr auto kWait = std::chrono::seconds(30);

void ExpectSamePicture(const Picture& expected, const Picture& actual, size_t index) {
    for (int plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(expected.planes[plane], actual.planes[plane])
            << "picture " << index << " plane " << plane;
    }
}

// Every delivered picture equals the plain decode, in order.
void ExpectReferencePictures(const std::vector<Picture>& expected,
                             const std::vector<RecordingVideoObserver::Delivered>& delivered,
                             int width, int height) {
    ASSERT_EQ(delivered.size(), expected.size());
    for (size_t i = 0; i < delivered.size(); ++i) {
        ExpectSamePicture(expected[i], orvo_test::CopyPlanar420(*delivered[i].frame, width, height),
                          i);
    }
}

struct CodecCase {
    VideoCodec codec;
    uint32_t stream_kind;
    const char* name;
};

void PrintTo(const CodecCase& c, std::ostream* out) {
    *out << c.name;
}

class VideoDecoderFFmpegCodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(VideoDecoderFFmpegCodecTest, DeliversThePlainDecodeWithEachFramesTimes) {
    VideoStreamOptions options;
    options.codec = GetParam().codec;
    options.width = 96;
    options.height = 64;
    options.frames = 24;
    options.gop = 10;  // key frames in the middle too
    options.texture = 1;
    const AccessUnits units = orvo_test::EncodeVideo(options);
    const std::vector<Picture> expected = orvo_test::DecodeReference(options.codec, units);
    ASSERT_EQ(expected.size(), units.size());

    RecordingVideoObserver observer;
    {
        VideoDecoderFFmpeg decoder(GetParam().stream_kind, &observer, 30000, 1001);
        for (size_t i = 0; i < units.size(); ++i) {
            decoder.Decode(
                MakeFrame(units[i], 90000 + i * 3003, 5'000'000 + static_cast<int64_t>(i)));
        }
        ASSERT_TRUE(observer.WaitForPictures(units.size(), kWait));
    }
    // The decoder is gone; its pictures must still be readable.
    const auto started = observer.started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].width, 96u);
    EXPECT_EQ(started[0].height, 64u);
    EXPECT_EQ(started[0].latency, 0u);
    EXPECT_EQ(started[0].format, PlanarFormat::kPlanar420);
    EXPECT_EQ(started[0].pictures_before, 0u);

    const auto delivered = observer.pictures();
    ExpectReferencePictures(expected, delivered, 96, 64);
    for (size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].frame->timestamp(), 90000 + i * 3003);
        EXPECT_EQ(delivered[i].frame->receiveTime(), 5'000'000 + static_cast<int64_t>(i));
        // Frames still queued when this one was taken: never more than came after it.
        EXPECT_LE(delivered[i].backlog[0], units.size() - 1 - i);
        EXPECT_EQ(delivered[i].backlog[1], 0u);
    }
    EXPECT_EQ(observer.drops(), 0);
    EXPECT_EQ(observer.failures(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecoderFFmpegCodecTest,
                         ::testing::Values(CodecCase{VideoCodec::kH264, 0, "H264"},
                                           CodecCase{VideoCodec::kH265, 1, "H265"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoDecoderFFmpegTest, LengthPrefixedAndShortStartCodeUnitsDecodeLikeAnnexB) {
    VideoStreamOptions options;
    options.width = 160;
    options.height = 120;
    options.frames = 8;
    options.texture = 1;
    const AccessUnits units = orvo_test::EncodeVideo(options);
    const std::vector<Picture> expected = orvo_test::DecodeReference(VideoCodec::kH264, units);

    AccessUnits length_prefixed;
    AccessUnits short_start_codes;  // 00 00 01 instead of 00 00 00 01 at the front
    for (const ByteBuffer& unit : units) {
        length_prefixed.push_back(orvo_test::ToLengthPrefixed(unit));
        ASSERT_TRUE(unit.size() > 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 &&
                    unit[3] == 1);
        short_start_codes.emplace_back(unit.begin() + 1, unit.end());
    }
    // 00 00 01 xx reads as a length of 256 to 511: only units longer than
    // that could be mistaken for length-prefixed ones.
    size_t long_units = 0;
    for (const ByteBuffer& unit : short_start_codes) {
        long_units += unit.size() >= 512 ? 1 : 0;
    }
    ASSERT_GE(long_units, 2u);

    for (const AccessUnits* input : {&length_prefixed, &short_start_codes}) {
        SCOPED_TRACE(input == &length_prefixed ? "length-prefixed" : "short start codes");
        RecordingVideoObserver observer;
        std::vector<std::shared_ptr<ByteBuffer>> shared;
        {
            VideoDecoderFFmpeg decoder(0, &observer, 30000, 1001);
            for (size_t i = 0; i < input->size(); ++i) {
                shared.push_back(std::make_shared<ByteBuffer>((*input)[i]));
                decoder.Decode(std::make_shared<CEncodedFrame>(i, shared.back(), true));
            }
            ASSERT_TRUE(observer.WaitForPictures(input->size(), kWait));
        }
        ExpectReferencePictures(expected, observer.pictures(), 160, 120);
        // Other holders of a frame (the receiver) never see its bytes change.
        for (size_t i = 0; i < input->size(); ++i) {
            EXPECT_EQ(*shared[i], (*input)[i]) << "frame " << i;
        }
    }
}

TEST(VideoDecoderFFmpegTest, NothingIsDeliveredBeforeTheParameterSets) {
    VideoStreamOptions options;
    options.frames = 8;
    const AccessUnits units = orvo_test::EncodeVideo(options);
    const std::vector<Picture> expected = orvo_test::DecodeReference(VideoCodec::kH264, units);

    RecordingVideoObserver observer;
    VideoDecoderFFmpeg decoder(0, &observer, 30000, 1001);
    // The stream joined after its key frame: predicted pictures only.
    for (size_t i = 1; i < units.size(); ++i) {
        decoder.Decode(MakeFrame(units[i], 100 + i));
    }
    for (size_t i = 0; i < units.size(); ++i) {
        decoder.Decode(MakeFrame(units[i], 200 + i));
    }
    // The queue is first in, first out: the last picture comes after every
    // frame before it has been handled.
    ASSERT_TRUE(observer.WaitForPictures(units.size(), kWait));
    const auto started = observer.started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].pictures_before, 0u);
    EXPECT_EQ(started[0].format, PlanarFormat::kPlanar420);
    const auto delivered = observer.pictures();
    ExpectReferencePictures(expected, delivered, 64, 48);
    EXPECT_EQ(delivered.front().frame->timestamp(), 200u);
}

TEST(VideoDecoderFFmpegTest, EmptyFramesChangeNothing) {
    VideoStreamOptions options;
    options.frames = 6;
    const AccessUnits units = orvo_test::EncodeVideo(options);
    const std::vector<Picture> expected = orvo_test::DecodeReference(VideoCodec::kH264, units);

    RecordingVideoObserver observer;
    {
        VideoDecoderFFmpeg decoder(0, &observer, 30000, 1001);
        decoder.Decode(std::make_shared<CEncodedFrame>(1, nullptr, false));
        for (size_t i = 0; i < units.size(); ++i) {
            decoder.Decode(MakeFrame(units[i], 10 + i));
            decoder.Decode(
                std::make_shared<CEncodedFrame>(50 + i, std::make_shared<ByteBuffer>(), false));
        }
        ASSERT_TRUE(observer.WaitForPictures(units.size(), kWait));
    }
    // The empty frames neither completed an access unit early nor left one behind.
    const auto delivered = observer.pictures();
    ExpectReferencePictures(expected, delivered, 64, 48);
    for (size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].frame->timestamp(), 10 + i);
    }
}

TEST(VideoDecoderFFmpegTest, DestroyingWithFramesQueuedDropsThemUndecoded) {
    VideoStreamOptions options;
    options.frames = 30;
    const AccessUnits units = orvo_test::EncodeVideo(options);

    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = false;
    RecordingVideoObserver observer;
    observer.SetOnPicture([&](size_t count) {
        if (count == 1) {
            std::unique_lock<std::mutex> lock(gate_mutex);
            gate_changed.wait(lock, [&] { return gate_open; });
        }
    });
    auto decoder = std::make_unique<VideoDecoderFFmpeg>(0, &observer, 30000, 1001);
    decoder->Decode(MakeFrame(units[0], 0));
    ASSERT_TRUE(observer.WaitForPictures(1, kWait));  // the thread now waits in the callback
    for (size_t i = 1; i < units.size(); ++i) {
        decoder->Decode(MakeFrame(units[i], i));
    }
    auto destroyed = std::async(std::launch::async, [&] { decoder.reset(); });
    // Time for the destructor to ask the thread to stop before it may go on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_open = true;
    }
    gate_changed.notify_all();
    ASSERT_EQ(destroyed.wait_for(kWait), std::future_status::ready);
    // Draining the queue would have delivered all 30; at most the frame
    // dequeued before the stop request slips through.
    EXPECT_LE(observer.pictures().size(), 2u);
}

// A decoder that falls behind a live stream skips to the next key frame
// instead of queueing without limit, and what it decodes after the jump is
// exactly the stream's own pictures from that key frame on.
TEST(VideoDecoderFFmpegTest, OverflowingQueueDropsEverythingUpToTheNextKeyFrame) {
    VideoStreamOptions options;
    options.frames = 40;
    options.gop = 10;  // key frames 0, 10, 20, 30
    const AccessUnits units = orvo_test::EncodeVideo(options);
    const std::vector<Picture> reference = orvo_test::DecodeReference(VideoCodec::kH264, units);
    ASSERT_EQ(reference.size(), units.size());
    auto frame = [&](size_t i) {
        return std::make_shared<CEncodedFrame>(i, std::make_shared<ByteBuffer>(units[i]),
                                               i % 10 == 0);
    };

    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = false;
    RecordingVideoObserver observer;
    observer.SetOnPicture([&](size_t count) {
        if (count == 1) {
            std::unique_lock<std::mutex> lock(gate_mutex);
            gate_changed.wait(lock, [&] { return gate_open; });
        }
    });
    orvo_test::LogCapture log;
    constexpr size_t kBound = 4;
    VideoDecoderFFmpeg decoder(0, &observer, 30000, 1001, kBound);
    decoder.Decode(frame(0));
    ASSERT_TRUE(observer.WaitForPictures(1, kWait));  // the thread now waits in the callback

    // 1..4 fill the queue; 5 overflows: 1..5 go, then 6..9 while waiting for
    // a key frame; 10..13 are queued again; 14 overflows once more and
    // 14..19 go; key frame 20 starts afresh.
    for (size_t i = 1; i <= 20; ++i)
        decoder.Decode(frame(i));
    EXPECT_EQ(decoder.droppedFrames(), 9u + 4u + 6u);
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_open = true;
    }
    gate_changed.notify_all();
    for (size_t i = 21; i < 24; ++i)
        decoder.Decode(frame(i));
    ASSERT_TRUE(observer.WaitForPictures(5, kWait));
    const auto delivered = observer.pictures();
    ASSERT_EQ(delivered.size(), 5u);
    const size_t expected_index[] = {0, 20, 21, 22, 23};
    for (size_t k = 0; k < delivered.size(); ++k) {
        const size_t i = expected_index[k];
        EXPECT_EQ(delivered[k].frame->timestamp(), i);
        ExpectSamePicture(
            reference[i],
            orvo_test::CopyPlanar420(*delivered[k].frame, options.width, options.height), i);
    }
    EXPECT_TRUE(
        log.Contains("VideoDecoderFFmpeg: decoding falls behind, 4 queued frames "
                     "dropped, going on at the next key frame"));
    EXPECT_TRUE(
        log.Contains("VideoDecoderFFmpeg: going on at a key frame, 19 frames dropped so far"));
}

TEST(VideoDecoderFFmpegTest, PicturesOfAnotherSizeThanAnnouncedAreNotDelivered) {
    VideoStreamOptions large;
    large.width = 96;
    large.height = 64;
    large.frames = 5;
    VideoStreamOptions small = large;
    small.width = 64;
    small.height = 48;
    const AccessUnits first = orvo_test::EncodeVideo(large);
    const AccessUnits second = orvo_test::EncodeVideo(small);

    RecordingVideoObserver observer;
    VideoDecoderFFmpeg decoder(0, &observer, 30000, 1001);
    for (size_t i = 0; i < first.size(); ++i) {
        decoder.Decode(MakeFrame(first[i], 100 + i));
    }
    // Read with the announced 96 x 64, these would overrun their planes.
    for (size_t i = 0; i < second.size(); ++i) {
        decoder.Decode(MakeFrame(second[i], 200 + i));
    }
    // Back at the announced size, pictures flow again.
    for (size_t i = 0; i < first.size(); ++i) {
        decoder.Decode(MakeFrame(first[i], 300 + i));
    }
    ASSERT_TRUE(observer.WaitForPictures(2 * first.size(), kWait));
    const auto delivered = observer.pictures();
    ASSERT_EQ(delivered.size(), 2 * first.size());
    for (size_t i = 0; i < delivered.size(); ++i) {
        const uint64_t expected = i < first.size() ? 100 + i : 300 + (i - first.size());
        EXPECT_EQ(delivered[i].frame->timestamp(), expected);
    }
    EXPECT_EQ(observer.started().size(), 1u);
}

TEST(VideoDecoderFFmpegTest, SoftwareHevcDecodingIsAvailable) {
    EXPECT_TRUE(VideoDecoderFFmpeg::IsHevcDecoderAvailable());
}

}  // namespace

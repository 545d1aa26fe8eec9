/*
 * Tests AudioDecoderFFmpeg by feeding it AAC frames from the fixture encoder, then comparing the
 * blocks it delivers on its own thread with a plain libavcodec decode resampled to 16-bit stereo.
 * MakeFrame wraps each frame with a chosen timestamp and receive time, so every block's times can
 * be checked. RecordingAudioObserver collects the blocks and lets a test wait for a count or stall
 * the decoder inside the block callback. The cases cover ordinary decoding with its one-time
 * diagnostics, frames queued while the callback blocks, several AAC frames in one packet, and
 * broken or empty input.
 */
#include "webcam/decoders/audio_decoder_ffmpeg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/decoders/media_fixtures.h"

namespace {

using orvo_test::MakeFrame;
using orvo_test::RecordingAudioObserver;

constexpr auto kWait = std::chrono::seconds(30);
constexpr size_t kBlockBytes = 1024 * 4;  // one AAC frame of 16-bit stereo

// Counts the places where needle occurs, overlapping ones included, because each search restarts
// one byte after the previous hit.
size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Frames carry timestamps 48000 + i*1024 and receive times 7000 + i. Block 3, for example, must
// come out with 51072 and 7003, and its bytes must equal the reference decode.
TEST(AudioDecoderFFmpegTest, DecodesIntoThePlainDecodeWithEachFramesTimes) {
    const orvo_test::AacStream stream = orvo_test::EncodeAac(20);
    ASSERT_EQ(stream.frames.size(), 20u);
    const std::vector<ByteBuffer> expected = orvo_test::DecodeAacReference(stream);
    ASSERT_EQ(expected.size(), stream.frames.size());

    RecordingAudioObserver observer;
    // stderr is captured for the whole life of the decoder, so its format line and resampler setup
    // line can be counted; each must appear once, not once per frame.
    testing::internal::CaptureStderr();
    {
        AudioDecoderFFmpeg decoder(&observer, "cam-1", "AudioDecoder");
        for (size_t i = 0; i < stream.frames.size(); ++i) {
            decoder.Decode(MakeFrame(stream.frames[i], 48000 + i * 1024, 7000 + i));
        }
        ASSERT_TRUE(observer.WaitForBlocks(stream.frames.size(), kWait));
    }
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(diagnostics, "Audio fmt="), 1u) << diagnostics;
    EXPECT_EQ(Occurrences(diagnostics, "swr_init="), 1u) << diagnostics;
    EXPECT_NE(diagnostics.find("sample-rate=48000 channel=2"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find("swr_init=0"), std::string::npos) << diagnostics;

    const auto blocks = observer.blocks();
    ASSERT_EQ(blocks.size(), expected.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(blocks[i]->timestamp(), 48000 + i * 1024);
        EXPECT_EQ(blocks[i]->receiveTime(), static_cast<int64_t>(7000 + i));
        ASSERT_EQ(blocks[i]->size(), kBlockBytes);
        EXPECT_EQ(ByteBuffer(blocks[i]->data(), blocks[i]->data() + blocks[i]->size()),
                  expected[i]);
    }
    // Neither a start callback nor a failure callback is expected; the observer counts both as
    // other_calls.
    EXPECT_EQ(observer.other_calls(), 0);
}

// The first block's callback holds the decoder thread at a gate. Frames 1 to 5 are pushed while it
// waits, and then the gate opens. Every block must carry timestamp i at position i, so frames
// queued during a busy decode come out in arrival order.
TEST(AudioDecoderFFmpegTest, FramesQueuedWhileBusyAreDecodedInArrivalOrder) {
    const orvo_test::AacStream stream = orvo_test::EncodeAac(6);
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = false;
    RecordingAudioObserver observer;
    observer.SetOnBlock([&](size_t count) {
        if (count == 1) {
            std::unique_lock<std::mutex> lock(gate_mutex);
            gate_changed.wait(lock, [&] { return gate_open; });
        }
    });
    AudioDecoderFFmpeg decoder(&observer, "cam-1", "AudioDecoder");
    decoder.Decode(MakeFrame(stream.frames[0], 0));
    ASSERT_TRUE(observer.WaitForBlocks(1, kWait));  // the thread now waits in the callback
    for (size_t i = 1; i < stream.frames.size(); ++i) {
        decoder.Decode(MakeFrame(stream.frames[i], i));
    }
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        gate_open = true;
    }
    gate_changed.notify_all();
    ASSERT_TRUE(observer.WaitForBlocks(stream.frames.size(), kWait));
    const auto blocks = observer.blocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i]->timestamp(), i);
    }
}

// Two raw AAC frames joined in one packet must give two blocks, both with that packet's timestamp
// 77, followed by the next packet's block at 78. The bytes must still match the reference decode
// of each frame.
TEST(AudioDecoderFFmpegTest, EveryAacFrameOfAPacketBecomesABlockWithThePacketsTime) {
    const orvo_test::AacStream stream = orvo_test::EncodeAac(3);
    const std::vector<ByteBuffer> expected = orvo_test::DecodeAacReference(stream);
    ByteBuffer two_frames = stream.frames[0];
    two_frames.insert(two_frames.end(), stream.frames[1].begin(), stream.frames[1].end());

    RecordingAudioObserver observer;
    AudioDecoderFFmpeg decoder(&observer, "cam-1", "AudioDecoder");
    decoder.Decode(MakeFrame(two_frames, 77));
    decoder.Decode(MakeFrame(stream.frames[2], 78));
    ASSERT_TRUE(observer.WaitForBlocks(3, kWait));
    const auto blocks = observer.blocks();
    ASSERT_EQ(blocks.size(), 3u);
    const uint64_t times[] = {77, 77, 78};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks[i]->timestamp(), times[i]);
        EXPECT_EQ(ByteBuffer(blocks[i]->data(), blocks[i]->data() + blocks[i]->size()),
                  expected[i]);
    }
}

// A good frame at 1 is followed by a frame with no buffer, an empty buffer and a refused one at 2,
// 3 and 4, then the remaining frames at 11, 12 and 13. Only 1, 11, 12 and 13 may produce blocks,
// each a full 4096 bytes, so bad input neither yields output nor stops later decoding.
TEST(AudioDecoderFFmpegTest, BrokenAndEmptyFramesYieldNoBlockAndDecodingGoesOn) {
    const orvo_test::AacStream stream = orvo_test::EncodeAac(4);
    RecordingAudioObserver observer;
    AudioDecoderFFmpeg decoder(&observer, "cam-1", "AudioDecoder");
    decoder.Decode(MakeFrame(stream.frames[0], 1));
    // A frame whose byte buffer pointer is null.
    decoder.Decode(std::make_shared<CEncodedFrame>(2, nullptr, true));
    decoder.Decode(MakeFrame(ByteBuffer{}, 3));
    // A channel element of a kind that does not exist: the codec refuses it.
    decoder.Decode(MakeFrame(ByteBuffer{0xC0, 0x00, 0x00, 0x00}, 4));
    for (size_t i = 1; i < stream.frames.size(); ++i) {
        decoder.Decode(MakeFrame(stream.frames[i], 10 + i));
    }
    ASSERT_TRUE(observer.WaitForBlocks(stream.frames.size(), kWait));
    const auto blocks = observer.blocks();
    const uint64_t times[] = {1, 11, 12, 13};
    ASSERT_EQ(blocks.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(blocks[i]->timestamp(), times[i]);
        EXPECT_EQ(blocks[i]->size(), kBlockBytes);
    }
}

}  // namespace

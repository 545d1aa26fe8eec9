// The whole media road short of the session: the simulated camera encodes
// real video and audio, MVTP carries it over loopback with loss, and the
// decoders turn it into the same pictures a plain libavcodec decode gives.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tests/decoders/media_fixtures.h"
#include "tests/transport/receiver_harness.h"
#include "tools/camera-sim/mvtp/mvtp_sender.h"
#include "webcam/decoders/audio_decoder_ffmpeg.h"
#include "webcam/decoders/video_decoder_ffmpeg.h"
#include "webcam/transport/udp_receiver.h"

namespace {

using namespace std::chrono_literals;

// One codec run: format is the name given to the sender, codec selects the reference decoder, and
// stream_kind is passed to VideoDecoderFFmpeg unchanged.
struct Case {
    const char* name;
    const char* format;
    orvo_test::VideoCodec codec;
    uint32_t stream_kind;
};

class MediaOverMvtpTest : public ::testing::TestWithParam<Case> {};

constexpr uint64_t kFrames = 24;

}  // namespace

// The camera sends 24 encoded 160x120 frames with audio. The loss rate of 0.03 uses a fixed seed,
// so the same packets are dropped on every run. The receiver must still deliver all 24 frames in
// order, and the project decoders must reproduce the reference pictures and full audio blocks.
TEST_P(MediaOverMvtpTest, EncodedStreamArrivesInOrderAndDecodesAsLibavcodecDoes) {
    const Case& c = GetParam();
    camera_sim::MvtpSenderOptions o;
    o.source = camera_sim::MvtpSenderOptions::Source::kEncoded;
    o.video_format = c.format;
    o.encoded.width = 160;
    o.encoded.height = 120;
    o.encoded.bitrate_kbps = 300;
    o.encoded.key_interval = 10;
    o.encoded.audio = true;
    o.max_video_frames = kFrames;
    o.protocol_mode = 1;
    o.loss_rate = 0.03;
    o.seed = 11;
    camera_sim::CMvtpSender camera(o);

    mvtp_test::RecordingObserver received;
    // The receiver listens on loopback at the camera's port and reports into received. The test
    // then waits until at least 24 video frames arrive, with a 30 s limit.
    CUDPReceiver receiver(&received, "127.0.0.1", "127.0.0.1", camera.port());
    ASSERT_TRUE(received.WaitFor([&] { return received.video.size() >= kFrames; }, 30s))
        << "video frames received: " << received.Locked([&] { return received.video.size(); });
    const auto video = received.Locked([&] { return received.video; });
    const auto audio = received.Locked([&] { return received.audio; });

    // Every frame, in order, with key frames where the camera put them.
    ASSERT_EQ(video.size(), kFrames);
    for (size_t i = 0; i < video.size(); ++i) {
        // With key_interval 10, only frames 0, 10 and 20 may be key frames.
        EXPECT_EQ(video[i].frame->IsKeyFrame(), i % 10 == 0) << "frame " << i;
        if (i > 0) {
            EXPECT_GT(video[i].timestamp(), video[i - 1].timestamp()) << "frame " << i;
        }
    }
    orvo_test::AccessUnits units;
    for (const auto& f : video)
        units.push_back(f.bytes());
    // The received bytes are decoded by plain libavcodec, giving the pictures that the project
    // decoder must match byte for byte.
    const std::vector<orvo_test::Picture> reference = orvo_test::DecodeReference(c.codec, units);
    ASSERT_EQ(reference.size(), units.size());

    orvo_test::RecordingVideoObserver pictures;
    {
        VideoDecoderFFmpeg decoder(c.stream_kind, &pictures, 30000, 1001);
        for (const auto& f : video)
            decoder.Decode(f.frame);
        ASSERT_TRUE(pictures.WaitForPictures(reference.size(), 20s));
    }
    const auto delivered = pictures.pictures();
    ASSERT_EQ(delivered.size(), reference.size());
    for (size_t i = 0; i < delivered.size(); ++i) {
        // Each delivered frame is copied as 160x120 4:2:0 planes without stride padding, so it
        // compares directly against the reference planes.
        const orvo_test::Picture got = orvo_test::CopyPlanar420(*delivered[i].frame, 160, 120);
        for (int p = 0; p < 3; ++p) {
            ASSERT_EQ(got.planes[p], reference[i].planes[p]) << "picture " << i << " plane " << p;
        }
    }

    // Audio: raw AAC frames of 1024 samples become 4096-byte blocks.
    ASSERT_FALSE(audio.empty());
    orvo_test::RecordingAudioObserver blocks;
    {
        AudioDecoderFFmpeg decoder(&blocks, "test", "audio");
        for (const auto& f : audio)
            decoder.Decode(f.frame);
        // The test waits for one block per received audio frame.
        ASSERT_TRUE(blocks.WaitForBlocks(audio.size(), 20s));
    }
    for (const auto& block : blocks.blocks())
        EXPECT_EQ(block->size(), 4096u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaOverMvtpTest,
                         ::testing::Values(Case{"h264", "H264", orvo_test::VideoCodec::kH264, 0},
                                           Case{"h265", "H265", orvo_test::VideoCodec::kH265, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

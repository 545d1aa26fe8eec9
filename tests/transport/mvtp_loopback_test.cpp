// The receiver against the simulated camera over loopback UDP, with loss,
// duplication and reordering on the camera's side of the link.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/receiver_harness.h"
#include "tools/camera-sim/mvtp/mvtp_sender.h"
#include "webcam/transport/udp_receiver.h"

namespace mvtp_test {
namespace {

using std::chrono::milliseconds;

// One loopback run: the camera's protocol mode, its random loss rate and optional number widths;
// name becomes the test-name suffix.
struct Scenario {
    const char* name;
    uint32_t mode;
    double loss;
    std::optional<camera_sim::MvtpWidths> widths;  // the camera's defaults when unset
};

// Lets gtest print a scenario by its name in failure messages instead of as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// Reads up to the first eight bytes as a little-endian number, which the checks treat as the
// frame's index; bytes 05 01 give 261, and shorter frames use only the bytes they have.
uint64_t IndexOf(const std::vector<uint8_t>& bytes) {
    uint64_t index = 0;
    for (size_t k = 0; k < 8 && k < bytes.size(); ++k)
        index |= uint64_t{bytes[k]} << (8 * k);
    return index;
}

class LoopbackTest : public ::testing::TestWithParam<Scenario> {
protected:
    static constexpr uint64_t kFrames = 90;  // three seconds of video

    // Fixed seed 7 is passed for the injected loss, duplication and reordering; 90 frames with a
    // key every 30 make frames 0, 30 and 60 key frames.
    camera_sim::MvtpSenderOptions Options(const Scenario& s) {
        camera_sim::MvtpSenderOptions o;
        o.protocol_mode = s.mode;
        o.statistics_flag = 1;
        o.loss_rate = s.loss;
        o.duplicate_rate = 0.02;
        o.reorder_rate = 0.02;
        o.seed = 7;
        o.max_video_frames = kFrames;
        o.synthetic.key_frame_bytes = 30000;
        o.synthetic.frame_bytes = 6000;
        o.synthetic.key_interval = 30;
        o.synthetic.audio_frame_bytes = 300;
        o.widths = s.widths;
        return o;
    }

    // Every delivered frame must be exactly what the camera sent, in order.
    static void ExpectIntactAndOrdered(const std::vector<ReceivedFrame>& frames, unsigned stream,
                                       const camera_sim::SyntheticOptions& sizes) {
        // The first index is not compared; each later one must exceed the one before, so a
        // duplicate or reordered frame that gets through fails here.
        uint64_t previous = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::vector<uint8_t> bytes = frames[i].bytes();
            const uint64_t index = IndexOf(bytes);
            if (i > 0) {
                ASSERT_GT(index, previous) << "out of order at " << i;
            }
            previous = index;
            // Audio frames are all audio_frame_bytes. A video frame whose index is a multiple of
            // key_interval, for example 60 with interval 30, is a key frame of key_frame_bytes;
            // the rest are frame_bytes. The key flag must agree.
            size_t size = sizes.audio_frame_bytes;
            if (stream == 0) {
                size = index % sizes.key_interval == 0 ? sizes.key_frame_bytes : sizes.frame_bytes;
                ASSERT_EQ(frames[i].frame->IsKeyFrame(), index % sizes.key_interval == 0);
            }
            // Content is compared with SyntheticFrameBytes regenerated from stream, index and
            // size, so a single wrong byte fails.
            ASSERT_EQ(bytes, camera_sim::SyntheticFrameBytes(stream, index, size))
                << "frame " << index << " of stream " << stream << " is corrupted";
        }
    }
};

TEST_P(LoopbackTest, EveryFrameArrivesIntactAndInOrder) {
    const Scenario s = GetParam();
    const auto options = Options(s);
    camera_sim::CMvtpSender camera(options);
    RecordingObserver observer;
    CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", camera.port());

    // Waits up to 20 s for 90 video frames; on failure the message reports how many arrived,
    // counted under the observer's lock.
    ASSERT_TRUE(
        observer.WaitFor([&] { return observer.video.size() >= kFrames; }, milliseconds(20000)))
        << observer.Locked([&] { return observer.video.size(); }) << " video frames arrived";

    // Copies are taken under the lock, so the checks run on fixed vectors even if frames keep
    // arriving.
    const auto video = observer.Locked([&] { return observer.video; });
    const auto audio = observer.Locked([&] { return observer.audio; });
    ExpectIntactAndOrdered(video, 0, options.synthetic);
    ExpectIntactAndOrdered(audio, 1, options.synthetic);
    // With at least 90 frames, indices strictly increasing from 0 to 89 leave room for no gap.
    EXPECT_EQ(IndexOf(video.front().bytes()), 0u);
    EXPECT_EQ(IndexOf(video.back().bytes()), kFrames - 1) << "no frame skipped";
    // Audio has no gaps either: first index 0, one more each time.
    for (size_t i = 0; i < audio.size(); ++i)
        EXPECT_EQ(IndexOf(audio[i].bytes()), i);
    const auto counters = receiver.frameCounters();
    EXPECT_EQ(counters.video_lost, 0u);
    EXPECT_EQ(counters.audio_lost, 0u);
    // With loss enabled, the camera must have dropped and resent packets and the receiver must
    // count recoveries, so the retransmission path actually ran.
    if (s.loss > 0) {
        const auto stats = camera.stats();
        EXPECT_GT(stats.dropped, 0u);
        EXPECT_GT(stats.packets_resent, 0u);
        EXPECT_GT(receiver.transportCounters().packets_recovered, 0u);
    }
}

// The lambda turns each scenario's name into the instantiated test's name.
INSTANTIATE_TEST_SUITE_P(
    Mvtp, LoopbackTest,
    ::testing::Values(Scenario{"AcknowledgedModeAt5PercentLoss", 1, 0.05, std::nullopt},
                      Scenario{"Mode0At5PercentLoss", 0, 0.05, std::nullopt},
                      Scenario{"EightByteNumbersAt5PercentLoss", 1, 0.05,
                               camera_sim::MvtpWidths{8, 8, 8, 8}},
                      // Packet and frame numbers of different widths: mode 0's lists each
                      // use their own.
                      Scenario{"Mode0NarrowPacketNumbersAt5PercentLoss", 0, 0.05,
                               camera_sim::MvtpWidths{8, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// At 20% loss frames may be given up, so this test accepts gaps and checks only that what arrives
// is intact, ordered and accounted for.
TEST(LoopbackHeavyLossTest, At20PercentNothingIsCorruptedAndLossesAreCounted) {
    camera_sim::MvtpSenderOptions o;
    o.protocol_mode = 1;
    o.statistics_flag = 1;
    o.loss_rate = 0.20;
    o.duplicate_rate = 0.05;
    o.reorder_rate = 0.05;
    o.seed = 11;
    o.max_video_frames = 90;
    o.synthetic.key_frame_bytes = 30000;
    o.synthetic.frame_bytes = 6000;
    o.synthetic.audio_frame_bytes = 300;
    camera_sim::CMvtpSender camera(o);
    RecordingObserver observer;
    CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", camera.port());

    // Run until the camera has sent everything and the receiver has had
    // time beyond its longest latency to finish or give up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 50 ms until the camera reports it has finished or 20 s have passed.
    while (!camera.finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(camera.finished());
    std::this_thread::sleep_for(milliseconds(1500));

    const auto counters = receiver.frameCounters();
    const auto transport = receiver.transportCounters();
    const auto video = observer.Locked([&] { return observer.video; });
    ASSERT_FALSE(video.empty());
    uint64_t previous = 0;
    for (size_t i = 0; i < video.size(); ++i) {
        const auto bytes = video[i].bytes();
        const uint64_t index = IndexOf(bytes);
        if (i > 0) {
            EXPECT_GT(index, previous);
        }
        previous = index;
        // Uses 30 as the key interval directly, since this test does not set
        // synthetic.key_interval.
        const size_t size = index % 30 == 0 ? o.synthetic.key_frame_bytes : o.synthetic.frame_bytes;
        EXPECT_EQ(bytes, camera_sim::SyntheticFrameBytes(0, index, size)) << index;
    }
    // Every frame up to the last one delivered was delivered or counted lost.
    const uint64_t delivered = video.size();
    // For example, if the last delivered index is 89 and 80 frames arrived, at least 10 must be
    // counted lost, and the total can never exceed the 90 frames sent.
    EXPECT_GE(delivered + counters.video_lost, previous + 1);
    EXPECT_LE(delivered + counters.video_lost, o.max_video_frames);
    EXPECT_GT(camera.stats().dropped, 0u);
    EXPECT_GT(transport.packets_requested, 0u);
    EXPECT_GT(transport.packets_recovered, 0u);
    // Only requested packets can be recovered, so recoveries never outnumber requests.
    EXPECT_GE(transport.packets_requested, transport.packets_recovered);
    EXPECT_GT(camera.stats().statistics_received, 0u) << "the receiver's own Statistics arrive";

    // Five seconds in, the observer has had its statistics (every 3 s).
    const auto statistics = observer.Locked([&] { return observer.statistics; });
    ASSERT_FALSE(statistics.empty());
    // The latest statistics snapshot can lag the final counters, so its loss count is bounded by
    // them rather than required to equal them.
    EXPECT_LE(statistics.back().video_frames_lost, counters.video_lost);
    EXPECT_GT(statistics.back().incoming_bitrate_kbps, 0u);
}

}  // namespace
}  // namespace mvtp_test

// The simulator's encoded source, checked through plain libavcodec decodes of
// what it hands the sender.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/camera-sim/mvtp/av_owners.h"
#include "tools/camera-sim/mvtp/encoded_source.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {

using camera_sim::EncodedFrameSource;
using camera_sim::EncodedSourceOptions;
using camera_sim::SourceFrame;
using camera_sim::VideoCodec;
namespace av = camera_sim::av;

// One decoded picture in the form the tests compare: its size, whether the decoder flagged it as a
// key frame, and the luma plane packed row after row at exactly width bytes, so two pictures
// compare equal only when their visible luma matches.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool key = false;
    std::vector<uint8_t> luma;  // without row padding
};

// Finds the libavcodec decoder for id and opens it, returning null when none is built in or
// opening fails. Extradata, when given, is copied into a zeroed av_mallocz buffer with
// AV_INPUT_BUFFER_PADDING_SIZE spare bytes, because libavcodec may read past the data and frees
// extradata together with the context.
av::CodecContextPtr OpenDecoder(AVCodecID id, const std::vector<uint8_t>& extradata = {}) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr)
        return nullptr;
    av::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!extradata.empty()) {
        context->extradata =
            static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(context->extradata, extradata.data(), extradata.size());
        context->extradata_size = static_cast<int>(extradata.size());
    }
    // With no extradata, an H.264 or HEVC decoder has to find its parameter sets in the stream
    // itself, which is what the key-frame join check below depends on.
    if (avcodec_open2(context.get(), codec, nullptr) < 0)
        return nullptr;
    return context;
}

// Sends each frame as one packet, then drains; calls `take` for every output.
template <typename Take>
void Decode(AVCodecContext* context, const std::vector<SourceFrame>& frames, Take take) {
    av::PacketPtr packet(av_packet_alloc());
    av::FramePtr frame(av_frame_alloc());
    // Pulls every frame the decoder has ready. The loop ends on any negative result, including
    // EAGAIN (more input needed) and EOF (fully drained). Each frame is unreferenced after take,
    // so the same AVFrame can be filled again.
    auto receive = [&] {
        while (avcodec_receive_frame(context, frame.get()) >= 0) {
            take(*frame);
            av_frame_unref(frame.get());
        }
    };
    for (const SourceFrame& f : frames) {
        // av_new_packet allocates a fresh padded buffer on every turn, and the unref after sending
        // releases it. An ASSERT here returns only from Decode, so the caller keeps the pictures
        // gathered so far and its own count check reports the shortfall.
        ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(f.bytes.size())), 0);
        std::memcpy(packet->data, f.bytes.data(), f.bytes.size());
        ASSERT_GE(avcodec_send_packet(context, packet.get()), 0);
        av_packet_unref(packet.get());
        receive();
    }
    // A null packet puts the decoder into draining mode, which flushes pictures it held back, so
    // the number of outputs can match the number of units sent.
    avcodec_send_packet(context, nullptr);
    receive();
}

// Decodes a run of units with a fresh decoder and copies each output's luma without padding. Any
// codec other than kH264 goes to the HEVC decoder. If no decoder is available, a non-fatal failure
// is recorded and the result is empty.
std::vector<DecodedPicture> DecodeVideo(VideoCodec codec, const std::vector<SourceFrame>& units) {
    av::CodecContextPtr context =
        OpenDecoder(codec == VideoCodec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    std::vector<DecodedPicture> pictures;
    if (!context) {
        ADD_FAILURE() << "no video decoder";
        return pictures;
    }
    Decode(context.get(), units, [&](const AVFrame& f) {
        DecodedPicture p;
        p.width = f.width;
        p.height = f.height;
        p.key = f.key_frame != 0;
        for (int y = 0; y < f.height; ++y) {
            const uint8_t* row = f.data[0] + static_cast<ptrdiff_t>(y) * f.linesize[0];
            p.luma.insert(p.luma.end(), row, row + f.width);
        }
        pictures.push_back(std::move(p));
    });
    return pictures;
}

// Asks the source for count video frames with indices 0 to count-1, filling each slot of the
// pre-sized vector in place. On the first failure it records the source's error and truncates the
// vector to the frames already obtained, so callers see a shorter result instead of
// default-constructed frames.
std::vector<SourceFrame> TakeVideo(EncodedFrameSource& source, int count) {
    std::vector<SourceFrame> units(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (!source.NextVideo(static_cast<uint64_t>(i), &units[static_cast<size_t>(i)])) {
            ADD_FAILURE() << "frame " << i << ": " << source.error();
            units.resize(static_cast<size_t>(i));
            break;
        }
    }
    return units;
}

// Parameters of one video run. name becomes the test-name suffix and is also what PrintTo shows.
struct VideoCase {
    const char* name;
    VideoCodec codec;
    int width;
    int height;
    uint32_t key_interval;
};

// Lets gtest print a case by its name instead of a byte dump of the struct.
void PrintTo(const VideoCase& c, std::ostream* os) {
    *os << c.name;
}

class EncodedVideoTest : public testing::TestWithParam<VideoCase> {};

// Encodes 30 frames without audio, decodes them in one run and expects one picture per unit at the
// configured size. Key frames must fall exactly on multiples of key_interval, both in the
// decoder's flag and in the unit's own key mark; with interval 7 that is frames 0, 7, 14, 21 and
// 28. Each luma plane must differ from the one before it, so the test pattern moves.
TEST_P(EncodedVideoTest, DecodesToMovingPicturesWithJoinableKeyFramesAtTheInterval) {
    const VideoCase& c = GetParam();
    constexpr int kFrames = 30;
    EncodedSourceOptions options;
    options.codec = c.codec;
    options.width = c.width;
    options.height = c.height;
    options.bitrate_kbps = 300;
    options.key_interval = c.key_interval;
    options.audio = false;
    EncodedFrameSource source(options);
    const std::vector<SourceFrame> units = TakeVideo(source, kFrames);
    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));

    const std::vector<DecodedPicture> pictures = DecodeVideo(c.codec, units);
    ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        const bool expect_key = i % static_cast<int>(c.key_interval) == 0;
        EXPECT_EQ(pictures[i].width, c.width);
        EXPECT_EQ(pictures[i].height, c.height);
        EXPECT_EQ(pictures[i].key, expect_key);  // as the decoder saw it
        EXPECT_EQ(units[i].key, expect_key);     // as the sender will mark it
        if (i > 0) {
            EXPECT_NE(pictures[i].luma, pictures[i - 1].luma) << "the picture does not move";
        }
    }

    // A receiver may join at any key frame: on its own, with no earlier
    // parameter sets, it must decode.
    for (int k = 0; k < kFrames; k += static_cast<int>(c.key_interval)) {
        SCOPED_TRACE(k);
        // Each key frame goes on its own into a brand-new decoder with no extradata, so the unit
        // has to carry its own parameter sets. Its luma must equal the picture produced by the
        // continuous decode.
        const std::vector<DecodedPicture> alone = DecodeVideo(c.codec, {units[k]});
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(alone[0].luma, pictures[k].luma);
    }
}

// Each codec runs at two sizes and key intervals; the lambda uses each case's name, such as
// H265Small, as the test suffix.
INSTANTIATE_TEST_SUITE_P(Codecs, EncodedVideoTest,
                         testing::Values(VideoCase{"H264", VideoCodec::kH264, 160, 120, 10},
                                         VideoCase{"H265", VideoCodec::kH265, 160, 120, 10},
                                         VideoCase{"H264Small", VideoCodec::kH264, 96, 64, 7},
                                         VideoCase{"H265Small", VideoCodec::kH265, 96, 64, 7}),
                         [](const testing::TestParamInfo<VideoCase>& info) {
                             return std::string(info.param.name);
                         });

// Counts the encoded bytes of 90 frames and converts them to kbit/s using a frame period of
// 1001/30000 s. For example, 90 frames last 3.003 s, so a 400 kbit/s target is about 150 kB. The
// measured rate must lie between half and one and a half times the target.
TEST(EncodedVideoRateTest, FollowsTheRequestedBitRate) {
    // Over a few seconds the rate control must land near the target; a
    // moving test picture at this size easily fills both rates.
    constexpr int kFrames = 90;
    // Class template argument deduction makes each entry a pair of VideoCodec and unsigned, so
    // kbps is unsigned, the same type as the factory test's bit rates.
    for (const auto& [codec, kbps] :
         {std::pair{VideoCodec::kH264, 100u}, std::pair{VideoCodec::kH264, 400u},
          std::pair{VideoCodec::kH265, 100u}, std::pair{VideoCodec::kH265, 400u}}) {
        // Labels any failure with the codec and the target, for example "H265 400".
        SCOPED_TRACE(testing::Message()
                     << (codec == VideoCodec::kH264 ? "H264 " : "H265 ") << kbps);
        EncodedSourceOptions options;
        options.codec = codec;
        options.width = 160;
        options.height = 120;
        options.bitrate_kbps = kbps;
        options.audio = false;
        EncodedFrameSource source(options);
        size_t bytes = 0;
        for (const SourceFrame& unit : TakeVideo(source, kFrames))
            bytes += unit.bytes.size();
        const double seconds = kFrames * 1001.0 / 30000.0;
        const double actual_kbps = bytes * 8 / seconds / 1000;
        EXPECT_GT(actual_kbps, kbps * 0.5);
        EXPECT_LT(actual_kbps, kbps * 1.5);
    }
}

// Power of one frequency in a block of samples (Goertzel).
double PowerAt(const std::vector<float>& samples, double hz, double rate) {
    // w is the angular frequency in radians per sample; 1000 Hz at 48000 Hz gives about 0.131.
    const double w = 2 * 3.14159265358979323846 * hz / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude taken from the last two Goertzel states. It grows with the number of
    // samples, so it is only meaningful when compared with other frequencies over the same block,
    // as the audio test does.
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

class EncodedAudioTest : public testing::TestWithParam<double> {};

// Leaves audio at its default setting, which this test expects to produce audio. It pulls 24 audio
// frames, checks that none starts with an ADTS header, decodes them with the source's
// AudioSpecificConfig as extradata, and tests the left channel for one dominant tone.
TEST_P(EncodedAudioTest, RawFramesDecodeToStereoBlocksOfTheTone) {
    const double tone = GetParam();
    constexpr int kFrames = 24;
    EncodedSourceOptions options;
    options.width = 16;
    options.height = 16;
    options.tone_hz = tone;
    EncodedFrameSource source(options);
    std::vector<SourceFrame> frames(kFrames);
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(source.NextAudio(static_cast<uint64_t>(i), &frames[i])) << source.error();
    for (const SourceFrame& f : frames) {
        // Two bytes are needed to check the 12-bit sync pattern that spans the first byte and the
        // high half of the second.
        ASSERT_GE(f.bytes.size(), 2u);
        // 0xFFF is an ADTS sync word; the camera sends raw frames.
        EXPECT_FALSE(f.bytes[0] == 0xFF && (f.bytes[1] & 0xF0) == 0xF0);
    }

    // Raw frames carry no header, so the decoder learns the sample rate, the channels and the
    // profile only from this config.
    av::CodecContextPtr decoder = OpenDecoder(AV_CODEC_ID_AAC, source.audio_specific_config());
    ASSERT_TRUE(decoder);
    std::vector<float> left;
    int blocks = 0;
    Decode(decoder.get(), frames, [&](const AVFrame& f) {
        ++blocks;
        EXPECT_EQ(f.nb_samples, 1024);
        EXPECT_EQ(f.sample_rate, 48000);
        EXPECT_EQ(f.ch_layout.nb_channels, 2);
        // Only planar float output is collected; extended_data[0] is the left channel.
        if (f.format == AV_SAMPLE_FMT_FLTP) {
            const auto* l = reinterpret_cast<const float*>(f.extended_data[0]);
            left.insert(left.end(), l, l + f.nb_samples);
        } else {
            ADD_FAILURE() << "unexpected sample format " << f.format;
        }
    });
    // The test expects exactly one decoded block per raw frame sent, including the start-up
    // frames, so 24 frames give 24 blocks.
    EXPECT_EQ(blocks, kFrames);
    // The encoder's start-up delay leaves the first blocks partly silent.
    ASSERT_GT(left.size(), 4096u);
    // 4096 samples are four blocks of 1024, about 85 ms at 48 kHz.
    left.erase(left.begin(), left.begin() + 4096);

    const double at_tone = PowerAt(left, tone, 48000);
    // The tone must carry over 100 times the power of each nearby frequency; for 1000 Hz these are
    // 500, 800, 1250 and 2000 Hz.
    for (const double other : {tone / 2, tone * 0.8, tone * 1.25, tone * 2}) {
        SCOPED_TRACE(other);
        EXPECT_GT(at_tone, 100 * PowerAt(left, other, 48000));
    }
}

// For 2750 Hz the comparison frequencies become 1375, 2200, 3437.5 and 5500 Hz.
INSTANTIATE_TEST_SUITE_P(Tones, EncodedAudioTest, testing::Values(1000.0, 2750.0));

// With audio off, NextAudio fails but leaves error empty, which tells "no audio" apart from a
// failure, and there is no AudioSpecificConfig.
TEST(EncodedSourceTest, AudioOffGivesNoAudio) {
    EncodedSourceOptions options;
    options.width = 16;
    options.height = 16;
    options.audio = false;
    EncodedFrameSource source(options);
    SourceFrame frame;
    EXPECT_FALSE(source.NextAudio(0, &frame));
    EXPECT_TRUE(source.audio_specific_config().empty());
    EXPECT_TRUE(source.error().empty());
}

// MakeEncodedSource must return null and fill error for each option set: an odd width, an 8x8
// picture, a zero bit rate and a zero key interval. Each case changes one value from the 160x120,
// 300 kbit/s, interval 30 settings.
TEST(EncodedSourceTest, FactoryRejectsOptionsTheEncodersCannotTake) {
    struct Case {
        const char* what;
        int width;
        int height;
        uint32_t kbps;
        uint32_t key_interval;
    };
    for (const Case& c :
         {Case{"odd width", 161, 120, 300, 30}, Case{"tiny", 8, 8, 300, 30},
          Case{"no bit rate", 160, 120, 0, 30}, Case{"no key interval", 160, 120, 300, 0}}) {
        SCOPED_TRACE(c.what);
        EncodedSourceOptions options;
        options.width = c.width;
        options.height = c.height;
        options.bitrate_kbps = c.kbps;
        options.key_interval = c.key_interval;
        std::string error;
        EXPECT_EQ(camera_sim::MakeEncodedSource(options, &error), nullptr);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace

// Audio from ADTS files: the raw frames that come out are the ones an encoder
// put in, whatever the header looks like; and a recording's video and audio
// files replay as the sender's source.

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/camera-sim/mvtp/adts_audio.h"
#include "tools/camera-sim/mvtp/encoded_source.h"

namespace {

using Bytes = std::vector<uint8_t>;
using camera_sim::SourceFrame;

struct Encoded {
    std::vector<SourceFrame> video;
    std::vector<SourceFrame> audio;
    Bytes config;
};

Encoded Encode(int video_frames, int audio_frames) {
    camera_sim::EncodedSourceOptions options;
    options.width = 64;
    options.height = 48;
    options.bitrate_kbps = 200;
    options.key_interval = 5;
    camera_sim::EncodedFrameSource source(options);
    Encoded out;
    out.video.resize(static_cast<size_t>(video_frames));
    out.audio.resize(static_cast<size_t>(audio_frames));
    for (int i = 0; i < video_frames; ++i)
        EXPECT_TRUE(source.NextVideo(static_cast<uint64_t>(i), &out.video[i])) << source.error();
    for (int i = 0; i < audio_frames; ++i)
        EXPECT_TRUE(source.NextAudio(static_cast<uint64_t>(i), &out.audio[i])) << source.error();
    out.config = source.audio_specific_config();
    return out;
}

// An ADTS header for the encoder's AAC-LC 48 kHz stereo (libavformat, which
// writes these, is not a dependency). With a CRC the header is 9 bytes; the
// reader does not check the CRC, so zeros stand in for it.
Bytes AdtsHeader(size_t payload, bool crc, unsigned raw_blocks = 1) {
    const size_t header = crc ? 9 : 7;
    const size_t length = header + payload;
    const unsigned profile = 1;      // AAC LC (object type 2) minus one
    const unsigned rate_index = 3;   // 48000 Hz
    const unsigned channel_cfg = 2;  // stereo
    Bytes h(header, 0);
    h[0] = 0xFF;
    h[1] = static_cast<uint8_t>(0xF0 | (crc ? 0 : 1));  // MPEG-4, layer 0
    h[2] = static_cast<uint8_t>(profile << 6 | rate_index << 2 | channel_cfg >> 2);
    h[3] = static_cast<uint8_t>((channel_cfg & 3) << 6 | (length >> 11 & 3));
    h[4] = static_cast<uint8_t>(length >> 3);
    h[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);  // buffer fullness: variable
    h[6] = static_cast<uint8_t>(0xFC | ((raw_blocks - 1) & 3));
    return h;
}

Bytes ToAdts(const std::vector<SourceFrame>& frames, bool crc) {
    Bytes out;
    for (const SourceFrame& f : frames) {
        const Bytes h = AdtsHeader(f.bytes.size(), crc);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    return out;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

TEST(AdtsSplitTest, GivesBackTheEncodersRawFrames) {
    const Encoded encoded = Encode(0, 12);
    struct Case {
        const char* what;
        bool crc;
        size_t junk;      // bytes before the first header
        size_t cut;       // bytes missing from the last frame
        size_t tail;      // bytes of a further frame's header after the last frame
        size_t expected;  // frames that come out
    };
    for (const Case& c :
         {Case{"plain", false, 0, 0, 0, 12}, Case{"with CRC", true, 0, 0, 0, 12},
          Case{"leading junk", false, 5, 0, 0, 12}, Case{"cut last frame", false, 0, 10, 0, 11},
          Case{"cut further header", true, 0, 0, 4, 12}}) {
        SCOPED_TRACE(c.what);
        Bytes stream(c.junk, 0x5A);
        const Bytes adts = ToAdts(encoded.audio, c.crc);
        stream.insert(stream.end(), adts.begin(), adts.end());
        stream.resize(stream.size() - c.cut);
        const Bytes further = AdtsHeader(100, c.crc);
        stream.insert(stream.end(), further.begin(), further.begin() + c.tail);

        const camera_sim::AdtsAudio audio = camera_sim::SplitAdts(stream);
        ASSERT_EQ(audio.frames.size(), c.expected);
        for (size_t i = 0; i < c.expected; ++i)
            EXPECT_TRUE(audio.frames[i].bytes == encoded.audio[i].bytes) << "frame " << i;
        // The encoder adds an explicit "no SBR" extension to its config; the
        // object type, rate and channels in the first two bytes must agree.
        ASSERT_GE(audio.audio_specific_config.size(), 2u);
        EXPECT_EQ(
            Bytes(audio.audio_specific_config.begin(), audio.audio_specific_config.begin() + 2),
            Bytes(encoded.config.begin(), encoded.config.begin() + 2));
        EXPECT_EQ(audio.sample_rate, 48000);
        EXPECT_EQ(audio.channels, 2);
    }
}

TEST(AdtsSplitTest, RefusesWhatTheSenderCannotPace) {
    const Encoded encoded = Encode(0, 3);
    Bytes two_blocks =
        AdtsHeader(encoded.audio[0].bytes.size() + encoded.audio[1].bytes.size(), false, 2);
    for (int i = 0; i < 2; ++i)
        two_blocks.insert(two_blocks.end(), encoded.audio[i].bytes.begin(),
                          encoded.audio[i].bytes.end());
    for (const Bytes& stream : {Bytes{}, Bytes(300, 0x11), two_blocks}) {
        SCOPED_TRACE(stream.size());
        EXPECT_THROW(camera_sim::SplitAdts(stream), std::runtime_error);
    }
}

TEST(FileMediaSourceTest, ReplaysAnnexBVideoWithAdtsAudioAndStartsAgainAtTheEnd) {
    const Encoded encoded = Encode(7, 5);
    orvo_test::TempDir dir;
    Bytes annex_b;
    for (const SourceFrame& unit : encoded.video)
        annex_b.insert(annex_b.end(), unit.bytes.begin(), unit.bytes.end());
    WriteFile(dir.File("video.h264"), annex_b);
    WriteFile(dir.File("audio.aac"), ToAdts(encoded.audio, false));

    std::string error;
    auto source = camera_sim::MakeFileSource(
        {dir.File("video.h264"), camera_sim::VideoCodec::kH264, dir.File("audio.aac")}, &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->audio().sample_rate, 48000);
    SourceFrame frame;
    for (uint64_t i = 0; i < 2 * encoded.video.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(source->NextVideo(i, &frame));
        EXPECT_TRUE(frame.bytes == encoded.video[i % encoded.video.size()].bytes);
        EXPECT_EQ(frame.key, encoded.video[i % encoded.video.size()].key);
    }
    for (uint64_t i = 0; i < 2 * encoded.audio.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(source->NextAudio(i, &frame));
        EXPECT_TRUE(frame.bytes == encoded.audio[i % encoded.audio.size()].bytes);
    }

    auto silent = camera_sim::MakeFileSource(
        {dir.File("video.h264"), camera_sim::VideoCodec::kH264, ""}, &error);
    ASSERT_NE(silent, nullptr) << error;
    EXPECT_FALSE(silent->NextAudio(0, &frame));

    error.clear();
    EXPECT_EQ(camera_sim::MakeFileSource(
                  {dir.File("video.h264"), camera_sim::VideoCodec::kH264, dir.File("missing.aac")},
                  &error),
              nullptr);
    EXPECT_NE(error.find("missing.aac"), std::string::npos) << error;
}

}  // namespace

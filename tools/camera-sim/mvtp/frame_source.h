#pragma once
// Where the simulated camera's media comes from: synthetic frames of given
// sizes whose bytes a test can rebuild, or a file of access units. A later
// source encodes real pictures; the sender only sees IFrameSource.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace camera_sim {

struct SourceFrame {
    std::vector<uint8_t> bytes;
    bool key = false;
};

class IFrameSource {
public:
    virtual ~IFrameSource() = default;
    // Frame `index` of the video stream; false when the source has no more.
    virtual bool NextVideo(uint64_t index, SourceFrame* out) = 0;
    // Frame `index` of the audio stream; false when the source has no audio.
    virtual bool NextAudio(uint64_t index, SourceFrame* out) = 0;
};

struct SyntheticOptions {
    uint32_t key_frame_bytes = 60000;
    uint32_t frame_bytes = 20000;
    uint32_t key_interval = 30;        // frame 0 and every key_interval-th frame are key frames
    uint32_t audio_frame_bytes = 400;  // 0: no audio
};

// The bytes of synthetic frame `index` of `stream` (0 video, 1 audio): the
// index in the first 8 bytes, then a pattern that differs per index and
// position, so a frame put together from the wrong fragments shows.
std::vector<uint8_t> SyntheticFrameBytes(unsigned stream, uint64_t index, size_t size);

class SyntheticFrameSource : public IFrameSource {
public:
    explicit SyntheticFrameSource(const SyntheticOptions& options) : options_(options) {}
    bool NextVideo(uint64_t index, SourceFrame* out) override;
    bool NextAudio(uint64_t index, SourceFrame* out) override;

private:
    SyntheticOptions options_;
};

enum class VideoCodec { kH264, kH265 };

// Splits an Annex-B elementary stream into access units (start codes kept):
// a unit begins at an access unit delimiter, at a parameter set or SEI that
// follows a slice, or at the first slice of a new picture. A unit holding an
// IDR (H.264) or IRAP (H.265) slice is a key frame.
std::vector<SourceFrame> SplitAnnexB(const std::vector<uint8_t>& stream, VideoCodec codec);

// A file of access units, read in order and started again at the end:
// either an Annex-B elementary stream (it begins with a start code), or
// records of
//   u32 little-endian length | u8 flags (bit 0: key frame) | that many bytes
// Audio comes from `audio` (synthetic frames of audio_frame_bytes; 0 for none).
class AccessUnitFileSource : public IFrameSource {
public:
    // Throws std::runtime_error when the file cannot be opened or holds no
    // complete access unit.
    AccessUnitFileSource(const std::string& path, VideoCodec codec, const SyntheticOptions& audio);
    bool NextVideo(uint64_t index, SourceFrame* out) override;
    bool NextAudio(uint64_t index, SourceFrame* out) override;

private:
    std::vector<SourceFrame> units_;
    SyntheticFrameSource audio_;
};

}  // namespace camera_sim

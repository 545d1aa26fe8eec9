#pragma once
// Audio for the simulated camera from an ADTS file (what most tools write
// for AAC), handed to the sender as the camera sends it: raw AAC frames
// without the ADTS header. Paired with a file of video access units it
// replays a recording.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/camera-sim/mvtp/frame_source.h"

namespace camera_sim {

struct AdtsAudio {
    std::vector<SourceFrame> frames;  // raw AAC frames, in file order
    std::vector<uint8_t> audio_specific_config;
    int sample_rate = 0;
    int channels = 0;
};

// Splits an ADTS stream into frames with libavcodec's AAC parser and strips
// their headers (CRC included) with its aac_adtstoasc filter. Bytes before
// the first header are skipped and a cut last frame is left out. Throws
// std::runtime_error when no complete frame is found, or a frame holds other
// than one block of 1024 samples (the sender paces audio by that size).
AdtsAudio SplitAdts(const std::vector<uint8_t>& stream);

struct FileSourceOptions {
    // An Annex-B stream or length-prefixed records; see AccessUnitFileSource.
    std::string video_path;
    VideoCodec codec = VideoCodec::kH264;
    std::string adts_path;  // empty: no audio
};

// Video from a file of access units and audio from an ADTS file, each
// started again at its end.
class FileMediaSource : public IFrameSource {
public:
    // Throws std::runtime_error when a file cannot be read or holds nothing usable.
    explicit FileMediaSource(const FileSourceOptions& options);
    bool NextVideo(uint64_t index, SourceFrame* out) override;
    bool NextAudio(uint64_t index, SourceFrame* out) override;

    // The audio's rate and channels, for the sender's connect reply and its
    // pacing; zero when there is no audio.
    const AdtsAudio& audio() const { return audio_; }

private:
    AccessUnitFileSource video_;
    AdtsAudio audio_;
};

// For the simulator's main: the source, or null with *error set.
std::unique_ptr<FileMediaSource> MakeFileSource(const FileSourceOptions& options,
                                                std::string* error);

}  // namespace camera_sim

#include "tools/probe/connect_params.h"

#include <array>

namespace probe {
namespace {

struct Row {
    const char* name;
    uint32_t width;
    uint32_t height;
    uint32_t min_kbps;
    uint32_t max_kbps;
};

constexpr std::array<Row, 6> kResolutions{{
    {"360p", 640, 360, 800, 1500},
    {"480p", 848, 480, 2000, 2000},
    {"540p", 960, 540, 2000, 2000},
    {"720p", 1280, 720, 4000, 4000},
    {"1080p", 1920, 1080, 6000, 6000},
    {"2160p", 3840, 2160, 14000, 14000},
}};
constexpr int kFallbackRow = 3;
constexpr int kAudioBitrateKbps = 128;

}  // namespace

std::optional<int> ResolutionFromName(const QString& name) {
    for (size_t i = 0; i < kResolutions.size(); ++i) {
        if (name == QLatin1String(kResolutions[i].name))
            return static_cast<int>(i);
    }
    return std::nullopt;
}

ConnectParams ConnectParamsFor(int resolution, bool hevc) {
    const Row& row = resolution >= 0 && resolution < static_cast<int>(kResolutions.size())
                         ? kResolutions[static_cast<size_t>(resolution)]
                         : kResolutions[kFallbackRow];
    ConnectParams params;
    params.video_width = row.width;
    params.video_height = row.height;
    params.enc_type = hevc ? 2 : 1;
    if (hevc) {
        // H.265 needs less for the same picture: 0.6 x the H.264 minimum,
        // used as both bounds (integer arithmetic gives the truncation).
        const uint32_t rate = row.min_kbps * 6 / 10;
        params.video_bitrate_max_kbps = rate;
        params.video_bitrate_min_kbps = rate;
    } else {
        params.video_bitrate_max_kbps = row.max_kbps;
        params.video_bitrate_min_kbps = row.min_kbps;
    }
    params.audio_bitrate_kbps = kAudioBitrateKbps;
    return params;
}

}  // namespace probe

#pragma once
// What a stream session asks the camera for at a picture size: the size and
// bit rates of the resolution table, 0.6 x the minimum both ways for H.265,
// 128 kbit/s audio and 29.97 fps: the stream session's own table and rule.

#include <QString>

#include <cstdint>
#include <optional>

#include "webcam/cameraman/frame_rate.h"

namespace probe {

struct ConnectParams {
    uint32_t video_width = 0;
    uint32_t video_height = 0;
    int enc_type = 1;  // 1 H.264, 2 H.265
    uint32_t video_bitrate_max_kbps = 0;
    uint32_t video_bitrate_min_kbps = 0;
    uint32_t audio_bitrate_kbps = 128;
    cameraman::SVideoFrameRate frame_rate{30000, 1001};
};

// The resolution index of a display name ("360p" .. "2160p").
std::optional<int> ResolutionFromName(const QString& name);

// Connect parameters of a resolution index; an index outside the table gets
// 720p, the size the tray program's own lookup falls back to, so the probe
// asks the camera for what the program would.
ConnectParams ConnectParamsFor(int resolution, bool hevc);

}  // namespace probe

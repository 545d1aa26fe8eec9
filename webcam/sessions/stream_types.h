#pragma once
// What the stream session, its media timing, the sessions manager and the
// idle animation share: the picture-size index and its table, the time-stamp
// unit of everything handed to the virtual devices, and the sink through
// which a session hands decoded media to its owner.

#include <cstddef>
#include <cstdint>

// An index into the ResolutionTable.
using VideoResolution = int32_t;

namespace resolution {
inline constexpr VideoResolution k360p = 0;
inline constexpr VideoResolution k480p = 1;
inline constexpr VideoResolution k540p = 2;
inline constexpr VideoResolution k720p = 3;
inline constexpr VideoResolution k1080p = 4;
inline constexpr VideoResolution k2160p = 5;
inline constexpr int kCount = 6;
}  // namespace resolution

// "360p" .. "2160p", "unknown" for any other index.
const char* VideoResolutionName(VideoResolution resolution);

struct ResolutionRow {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t min_kbps = 0;
    uint32_t max_kbps = 0;
};

class ResolutionTable {
public:
    // The row of an index; an index outside the table gives the 720p row.
    static const ResolutionRow& Get(VideoResolution resolution);
};

// Device time stamps are 1/960,000 s.
namespace devtime {
inline constexpr int64_t kTicksPerSecond = 960'000;
// Live pictures are stamped this far ahead of the host time they map to.
inline constexpr int64_t kLiveLeadTicks = 192'000;
// trunc(3 t / 3125) for host nanoseconds t.
inline constexpr int64_t FromNs(int64_t ns) {
    return 3 * ns / 3125;
}
// The stamp of a live picture or audio block presented at host time `ns`.
inline constexpr int64_t Live(int64_t ns) {
    return FromNs(ns) + kLiveLeadTicks;
}
// The idle animation's stamp at host time `ns`: trunc(3 (t + 192,000) / 3125).
inline constexpr int64_t Animation(int64_t ns) {
    return 3 * (ns + kLiveLeadTicks) / 3125;
}
}  // namespace devtime

// Where a session's decoded media goes (the sessions manager). Called on the
// session's decoder threads with no session lock held.
class IStreamFrameObserver {
public:
    virtual ~IStreamFrameObserver() = default;
    // Formats: 0 two planes (4:2:0, interleaved chroma), 2 one packed plane,
    // 3 three planes (4:2:0). Planes a format lacks are null with stride 0.
    virtual void OnVideoFrame(int64_t timestamp, uint32_t format, uint32_t width, uint32_t height,
                              const uint8_t* plane0, uint32_t stride0, const uint8_t* plane1,
                              uint32_t stride1, const uint8_t* plane2, uint32_t stride2) = 0;
    virtual void OnAudioFrame(uint32_t param1, uint32_t param2, const uint8_t* samples,
                              uint64_t length, int64_t timestamp) = 0;
};

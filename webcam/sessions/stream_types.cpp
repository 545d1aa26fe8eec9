/*
 * Maps a resolution index to its name and to its row of width, height and bit rates, each from a
 * fixed table in index order.
 */
#include "webcam/sessions/stream_types.h"

const char* VideoResolutionName(VideoResolution resolution) {
    static const char* const kNames[resolution::kCount] = {"360p", "480p",  "540p",
                                                           "720p", "1080p", "2160p"};
    if (resolution < 0 || resolution >= resolution::kCount)
        return "unknown";
    return kNames[resolution];
}

const ResolutionRow& ResolutionTable::Get(VideoResolution resolution) {
    // Rows are in ResolutionRow field order; only 360p has a minimum below its maximum, 800
    // against 1500 kbit/s.
    static const ResolutionRow kRows[resolution::kCount] = {
        {640, 360, 800, 1500},   {848, 480, 2000, 2000},   {960, 540, 2000, 2000},
        {1280, 720, 4000, 4000}, {1920, 1080, 6000, 6000}, {3840, 2160, 14000, 14000},
    };
    if (resolution < 0 || resolution >= resolution::kCount)
        return kRows[resolution::k720p];
    return kRows[resolution];
}

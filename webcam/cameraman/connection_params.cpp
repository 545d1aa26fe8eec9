/*
 * Reset returns every field to its default by assigning a freshly constructed value.
 * SameVideoFormat compares only the six video and audio fields, so differences in pwd or force do
 * not count.
 */
#include "webcam/cameraman/connection_params.h"

namespace cameraman {

void SConnectionParams::Reset() {
    *this = SConnectionParams();
}

bool SameVideoFormat(const SConnectionParams& a, const SConnectionParams& b) {
    return a.video_width == b.video_width && a.video_height == b.video_height &&
           a.video_bitrate_max_kbps == b.video_bitrate_max_kbps &&
           a.video_bitrate_min_kbps == b.video_bitrate_min_kbps &&
           a.audio_bitrate_kbps == b.audio_bitrate_kbps && a.enc_type == b.enc_type;
}

}  // namespace cameraman

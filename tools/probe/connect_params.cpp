/*
 * Maps resolution display names to table indices and copies the stream session's own connect
 * parameters into the probe's struct, so the probe requests what the program would.
 */
#include "tools/probe/connect_params.h"

#include "webcam/sessions/stream_session.h"
#include "webcam/sessions/stream_types.h"

namespace probe {

std::optional<int> ResolutionFromName(const QString& name) {
    // Exact, case-sensitive comparison against each table name; a name not in the table gives
    // nullopt.
    for (VideoResolution r = 0; r < resolution::kCount; ++r) {
        if (name == QLatin1String(VideoResolutionName(r)))
            return r;
    }
    return std::nullopt;
}

ConnectParams ConnectParamsFor(int resolution, bool hevc) {
    // The stream session's own choice, so the probe asks what the program would.
    const QStreamSession::ConnectParams session =
        QStreamSession::ConnectParamsFor(resolution, hevc);
    // Copied field by field, so a new session parameter needs its own line here.
    ConnectParams params;
    params.video_width = session.width;
    params.video_height = session.height;
    params.enc_type = session.enc_type;
    params.video_bitrate_max_kbps = session.bitrate_max_kbps;
    params.video_bitrate_min_kbps = session.bitrate_min_kbps;
    params.audio_bitrate_kbps = session.audio_bitrate_kbps;
    params.frame_rate = session.frame_rate;
    return params;
}

}  // namespace probe

#pragma once
// Reading the camera's answers and notifications: how a command answer is
// judged, and the members each answer must carry. Pure functions over a
// parsed document, so every rule can be checked without a connection.

#include <QString>

#include <cstdint>
#include <optional>

#include "webcam/cameraman/connection_params.h"
#include "webcam/cameraman/rapidjson.h"

namespace cameraman {

// Judges an answer to a command (codes 25..36) from its "error_code"
// (integer), "error_description" (string, may be absent) and "result"
// (boolean): it succeeds only when "result" is true and "error_code" is 0.
// A failure without a code becomes code 31, "Invalid command syntax.".
void JudgeCommandAnswer(const rapidjson::Value& document, SCameraAnswer& answer);

// The text a failed answer ends the connection with: "In use" for codes 1
// and 22, "Busy" for 23, else the answer's description.
QString DisconnectionText(const SCameraAnswer& answer);

struct SWebSessionAnswer {
    uint64_t start_timestamp = 0;  // "sync_timescale"
    uint16_t sync_port = 0;        // "sync_camera_port"
    uint16_t mvtp_pgm_port = 0;    // "mvtp_pgm_port", 9012 when absent
};
inline constexpr uint16_t kDefaultMvtpPort = 9012;

// False when "sync_timescale" or "sync_camera_port" is absent or ill-typed.
// A port outside 0..65535 counts as ill-typed rather than being cut short.
bool ReadWebSessionAnswer(const rapidjson::Value& document, SWebSessionAnswer& out);

// "actual_enc_type" of an error-89 answer when present and 0..3.
std::optional<int> ReadActualEncType(const rapidjson::Value& document);

// "protocol_version" of the Orvo kind's authorize answer.
std::optional<int> ReadProtocolVersion(const rapidjson::Value& document);

struct SOrvoSettings {
    int32_t streaming_interface = 0;
    QString firmware_version;
    QString serial_number;
    bool recording = false;
    uint64_t features = 0;
    bool uvc_mode = false;
    bool ndi_mode = false;
    bool srt_mode = false;
    uint32_t frame_rate_time_scale = 0;
    uint32_t frame_rate_value = 0;
};

// The Orvo kind's get_settings answer; false when a required member is
// missing or has the wrong type.
bool ReadOrvoSettings(const rapidjson::Value& document, SOrvoSettings& out);

struct SHubSettings {
    QString id;
    QString name;
    QString version;
};

// The multicam kind: "didevive_id" and "didevive_name" required,
// "didevive_version" optional.
bool ReadDideviveSettings(const rapidjson::Value& document, SHubSettings& out);

// The broadcaster kind: "broadcaster_id" and "broadcaster_name" required; the
// version is the fixed text "test".
bool ReadCorvinSettings(const rapidjson::Value& document, SHubSettings& out);

struct SModeUpdate {
    std::optional<bool> uvc_mode;
    std::optional<bool> ndi_mode;
    std::optional<bool> srt_mode;
    bool Any() const { return uvc_mode || ndi_mode || srt_mode; }
};

// The optional booleans of settings_updated_notification.
SModeUpdate ReadModeUpdate(const rapidjson::Value& document);

}  // namespace cameraman

/*
 * Handles the maker's cameras: authorisation must carry a protocol version, and get_settings
 * reports the camera's identity and modes. With force set, the settings answer either asks the
 * camera to drop its other clients, when no mode is on, or starts unlocking by sending
 * set_settings. Otherwise it goes on to set_time. The worker's handlers for set_settings and the
 * settings notification finish the unlock.
 */
#include "webcam/cameraman/orvo_client.h"

#include "webcam/cameraman/answer_parsing.h"
#include "webcam/cameraman/camera_errors.h"
#include "webcam/cameraman/client_log.h"
#include "webcam/cameraman/command_codes.h"

namespace cameraman {

using detail::LogWorker;

void COrvoCameramanClient::AuthorizeResult(SCameraAnswer& answer, rapidjson::Document& document) {
    if (answer.result) {
        const std::optional<int> version = ReadProtocolVersion(document);
        // A successful answer without a readable version is turned into a failure.
        if (version) {
            WithParams(
                [&](SConnectionParams& active, SConnectionParams&) { active.prot_ver = *version; });
        } else {
            answer.result = false;
        }
    }
    if (answer.result) {
        RequestCommand(kGetSettings);
    } else if (answer.error_code == kErrorNone) {
        answer.error_code = kErrorInvalidSyntax;
        answer.error_description = ErrorText(kErrorInvalidSyntax);
    } else {
        // Unauthorised turns the password prompt on; every other error turns it off.
        SetAwaitingPassword(answer.error_code == kErrorUnauthorized);
    }
    ReportAuthorization(static_cast<int>(answer.error_code),
                        answer.result ? QString() : answer.error_description);
}

bool COrvoCameramanClient::GetSettingsCmd() {
    return SendGetSettings({"streaming_interface", "firmware_version", "serial_number", "streaming",
                            "recording", "frame_rate", "features", "uvc_mode", "ndi_mode",
                            "srt_mode"});
}

void COrvoCameramanClient::GetSettingsResult(SCameraAnswer& answer, rapidjson::Document& document) {
    if (!answer.result)
        return;
    SOrvoSettings settings;
    if (!ReadOrvoSettings(document, settings)) {
        answer.result = false;
        return;
    }
    // The lambda returns active by value, so the decisions below use one snapshot taken inside the
    // same WithParams call.
    const SConnectionParams params = WithParams([&](SConnectionParams& active, SConnectionParams&) {
        active.streaming_interface = settings.streaming_interface;
        active.firmware_version = settings.firmware_version;
        active.serial_number = settings.serial_number;
        active.recording = settings.recording ? 1 : 0;
        active.features = settings.features;
        active.uvc_mode = settings.uvc_mode;
        active.ndi_mode = settings.ndi_mode;
        active.srt_mode = settings.srt_mode;
        return active;
    });
    LogWorker("GetSettingsResult", QStringLiteral("Camera fps=%1/%2")
                                       .arg(settings.frame_rate_time_scale)
                                       .arg(settings.frame_rate_value));
    // Force with no mode on means only other clients stand in the way. Example: force true with
    // uvc, ndi and srt all false sends disconnect_all.
    if (params.force && !params.AnyModeOn()) {
        RequestCommand(kDisconnectOtherClients);
        return;
    }
    if (params.force) {
        // force is cleared so the unlock starts once; kWanted marks set_settings as due to turn
        // the modes off.
        WithParams([](SConnectionParams& active, SConnectionParams&) { active.force = false; });
        SetUnlockState(UnlockState::kWanted);
        LogWorker("GetSettingsResult",
                  QStringLiteral("Now the camera is in %1%2%3 mode. Turn it off...")
                      .arg(params.uvc_mode ? QStringLiteral("UVC") : QString(),
                           params.uvc_mode && params.ndi_mode ? QStringLiteral(" and ") : QString(),
                           params.ndi_mode ? QStringLiteral("NDI") : QString()));
        RequestCommand(kSetSettings);
        return;
    }
    // No unlock is needed, so the connection goes straight on to set_time, whose success finishes
    // it.
    SetUnlockState(UnlockState::kDone);
    RequestCommand(kSetTime);
}

}  // namespace cameraman

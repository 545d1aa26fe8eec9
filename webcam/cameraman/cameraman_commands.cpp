// The JSON body of every command the control client sends. Each body runs on
// the Cameraman thread through On_sendCameraCommand.

#include <QDateTime>

#include "webcam/base/log/app_log.h"
#include "webcam/cameraman/cameraman_client.h"
#include "webcam/cameraman/client_log.h"
#include "webcam/cameraman/command_codes.h"
#include "webcam/cameraman/json_command.h"

namespace cameraman {

using detail::LogClient;
using detail::ThreadId;

namespace {

// What the log shows in place of the password: the log file travels with
// problem reports.
const char kMaskedPassword[] = "********";

}  // namespace

// Builds the JSON body of each command the client sends and hands it to SendCommand, or, for
// authorize, to Send_locked directly; each returns whether the send succeeded. Every body first
// checks in_use_ and returns false without sending when the client is not in use. Parameters are
// copied out of active_ under the parameter lock, and that lock is released before building and
// sending, so params_mutex_ is never held across a send.
bool CCameramanClient::AuthorizeCmd() {
    if (!in_use_)
        return false;
    LogClient(
        "AuthorizeCmd",
        QStringLiteral("(%1) features=%2, th=%3").arg(name_).arg(kClientFeatures).arg(ThreadId()));
    const QString pwd =
        WithParams([](SConnectionParams& active, SConnectionParams&) { return active.pwd; });
    // Built twice from the same fields: once with the real password for the wire and once with
    // kMaskedPassword for the log, so the two bodies differ only in that value.
    const auto build = [&](const QString& password) {
        return CJsonCommand(CommandName(kAuthorize))
            .AddString("password", password)
            .AddString("client_id", client_id_)
            .AddString("app_name", app_name_)
            .AddString("app_version", app_version_)
            .AddUint("features", kClientFeatures)
            .AddUint("client_type", kClientType)
            .ToJson();
    };
    QString error;
    bool sent = false;
    {
        // Taken here because Send_locked requires the send lock; the password was read before
        // this, so no other lock is held together with send_mutex_.
        transport::MutexLock lock(send_mutex_);
        sent = Send_locked(build(pwd), build(QLatin1String(kMaskedPassword)), error);
    }
    if (!sent)
        LogClient("AuthorizeCmd", QStringLiteral("Sending data error: %1 !").arg(error));
    return sent;
}

bool CCameramanClient::StartWebSessionCmd() {
    if (!in_use_)
        return false;
    LogClient("StartWebSessionCmd", QStringLiteral("(%1) th=%2").arg(name_, ThreadId()));
    // A copy, so the whole body is built from one consistent snapshot without holding the lock.
    const SConnectionParams params =
        WithParams([](SConnectionParams& active, SConnectionParams&) { return active; });
    const QByteArray json = CJsonCommand(CommandName(kStartWebSession))
                                .AddUint("client_type", kClientType)
                                .AddInt("enc_type", params.enc_type)
                                .AddInt("ping_interval", kPingIntervalSeconds)
                                .AddBool("force", params.force)
                                .AddInt("ffov_net_protocol_type", params.ffov_net_protocol_type)
                                .AddUint("video_width", params.video_width)
                                .AddUint("video_height", params.video_height)
                                .AddUint("video_bitrate_max_kbps", params.video_bitrate_max_kbps)
                                .AddUint("video_bitrate_min_kbps", params.video_bitrate_min_kbps)
                                .AddUint("audio_bitrate_kbps", params.audio_bitrate_kbps)
                                .AddUint("status_id", params.status_id)
                                .AddUint("sync_session_id", sync_session_id_)
                                .AddFrameRate("frame_rate", frame_rate_)
                                .ToJson();
    const bool sent = SendCommand("StartWebSessionCmd", json);
    // Advanced only after a successful send, so each start that reached the socket carries a new
    // id: the first sends 1, the next 2, and a failed send leaves its id for the next try.
    if (sent)
        ++sync_session_id_;
    return sent;
}

bool CCameramanClient::StopWebSessionCmd() {
    if (!in_use_)
        return false;
    // Set before sending and kept even when the send fails; the null log name means a failure is
    // not logged.
    state_ = EConnectionState::Stopping;
    return SendCommand(nullptr, CJsonCommand(CommandName(kStopWebSession)).ToJson());
}

bool CCameramanClient::PingCmd() {
    if (!in_use_)
        return false;
    return SendCommand("PingCmd", CJsonCommand(CommandName(kPing)).ToJson());
}

bool CCameramanClient::SetTimeCmd() {
    if (!in_use_)
        return false;
    const QDateTime now = QDateTime::currentDateTime();
    // unix_time is the epoch in milliseconds multiplied by 1000; the offset is in seconds east of
    // UTC.
    const QByteArray json = CJsonCommand(CommandName(kSetTime))
                                .AddInt("unix_time", now.toMSecsSinceEpoch() * 1000)
                                .AddInt("time_zone_gmt_offset_secodns", now.offsetFromUtc())
                                .AddBool("daylight_saving_time", now.isDaylightTime())
                                .ToJson();
    return SendCommand("SetTimeCmd", json);
}

bool CCameramanClient::SetSettingsCmd() {
    if (!in_use_)
        return false;
    CJsonCommand command(CommandName(kSetSettings));
    UnlockState expected = UnlockState::kWanted;
    // Only a call that finds kWanted moves it to kSent and adds fields; in any other state
    // set_settings goes out with no settings. Example: uvc_mode and srt_mode on and ndi_mode off
    // give uvc_mode false and srt_mode false in the body.
    if (unlock_state_.compare_exchange_strong(expected, UnlockState::kSent)) {
        const SConnectionParams params =
            WithParams([](SConnectionParams& active, SConnectionParams&) { return active; });
        if (params.uvc_mode)
            command.AddBool("uvc_mode", false);
        if (params.ndi_mode)
            command.AddBool("ndi_mode", false);
        if (params.srt_mode)
            command.AddBool("srt_mode", false);
    }
    return SendCommand("SetSettingsCmd", command.ToJson());
}

bool CCameramanClient::StartMvtpCmd() {
    if (!in_use_)
        return false;
    return SendCommand("StartMvtp_Cmd", CJsonCommand(CommandName(kStartMvtpSession)).ToJson());
}

bool CCameramanClient::StopMvtpCmd() {
    if (!in_use_)
        return false;
    return SendCommand("StopMvtp_Cmd", CJsonCommand(CommandName(kStopMvtpSession)).ToJson());
}

bool CCameramanClient::DisconnectOtherClientsCmd() {
    if (!in_use_)
        return false;
    // The name is written out here instead of coming from CommandName, so a kind's override does
    // not change it; as with StopWebSessionCmd, a failure is not logged.
    return SendCommand(nullptr, CJsonCommand(QStringLiteral("disconnect_other_clients")).ToJson());
}

bool CCameramanClient::SendGetSettings(std::initializer_list<const char*> settings) {
    if (!in_use_)
        return false;
    // Also named directly rather than through CommandName; the listed names become the body's
    // "settings" array.
    return SendCommand(
        "GetSettingsCmd",
        CJsonCommand(QStringLiteral("get_settings")).AddStringArray("settings", settings).ToJson());
}

}  // namespace cameraman

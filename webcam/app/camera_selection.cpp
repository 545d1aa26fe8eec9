// The controller between the user, the discovered cameras and the running
// stream session: ticking and unticking, the checks and questions before a
// connection, the session events, and each camera's panel entry. At most one
// camera streams; the sessions manager knows which ("current" below).

#include <QtDebug>

#include "webcam/app/settings.h"
#include "webcam/app/virtual_camera.h"
#include "webcam/base/log/app_log.h"
#include "webcam/cameraman/camera_types.h"

namespace {

// The class name that goes into the timed log lines.
const char kClass[] = "QVirtualCamera";

const char kWarningTitle[] = "Warning!";
const char kErrorTitle[] = "Error!";
// Two spaces after the colon belong to the text.
const char kBusyText[] = "Unable to connect:  camera is busy.";
// Shown when a camera record says the application itself must be updated.
const char kAppOutOfDate[] =
    "Your application is out of date. Please update it to the latest version.";
// The question asked of a wired camera that is busy, in place of the record's own question.
const char kWiredQuestion[] = "This Orvo is currently wired.  Switch to wireless mode?";
const char kWirelessHint[] =
    "To switch to wireless mode,  please connect the Orvo to same Wi-Fi network as this device.";
// These two texts double as status values: RefreshEntry compares the status with kReady before
// reconnecting on its own.
const char kReady[] = "Ready";
const char kWired[] = "Wired";

// The firmware a camera type needs; empty where none is defined.
QString MinimumFirmware(int camera_type) {
    // The camera_type comes from CameraRecord, which documents 0-5; types 0 and 1 share one
    // minimum, and 4, 5 or anything else give an empty string.
    switch (camera_type) {
        case 0:
        case 1:
            return QStringLiteral("1.17.12");
        case 2:
            return QStringLiteral("1.1.68");
        case 3:
            return QStringLiteral("1.0.1");
        default:
            return QString();
    }
}

// Builds the text of the warning that ConnectSingleCamera shows when a record has
// firmware_update_required set.
QString UpdateRequiredText(int camera_type) {
    const QString minimum = MinimumFirmware(camera_type);
    // A type without a known minimum still needs the update; it is asked for
    // without a number rather than with an empty one.
    const QString version = minimum.isEmpty() ? QStringLiteral("the latest version")
                                              : QStringLiteral("version %1").arg(minimum);
    return QStringLiteral(
               "Update required.\nPlease open the Orvo 2.0 app on your mobile device to update "
               "your Orvo's firmware to %1 or above")
        .arg(version);
}

}  // namespace

// Searches the three browsers in order 0, 1, 2 and returns the first match, so an id found in two
// browsers takes the lower kind.
std::optional<CameraRecord> QVirtualCamera::FindCamera(const QString& id) const {
    for (int kind = 0; kind < 3; ++kind) {
        if (std::optional<CameraRecord> record = browsers_[kind]->Find(id)) {
            // The record's kind is overwritten with the index of the browser that found it.
            record->kind = kind;  // the browser decides the kind
            return record;
        }
    }
    return std::nullopt;
}

// The setting is written first and the member second.
void QVirtualCamera::WriteLastUsedCamera(const QString& id) {
    settings::Write(settings::kLastUsedCamera, id);
    // The member follows the setting: a camera the user unticked must not be
    // reconnected by the next refresh of its entry.
    last_used_camera_ = id;
}

// Returns true only when the user accepts the dialog. A cancel, or an exception while building the
// dialog, gives false; an exception is logged at level 2 and goes no further.
bool QVirtualCamera::PasswordDialog(QString* password) {
    try {
        return parts_.dialogs->AskPassword(QLatin1String("Orvo Wireless Webcam (Beta)"), password);
    } catch (const std::exception& e) {
        applog::Log(applog::Timed(kClass, "PasswordDialog",
                                  QStringLiteral("Creating password dialog form error \"%1\"!")
                                      .arg(QString::fromLocal8Bit(e.what()))),
                    2);
    } catch (...) {
        applog::Log(applog::Timed(kClass, "PasswordDialog",
                                  QStringLiteral("Creating password dialog form error!")),
                    2);
    }
    return false;
}

// ---- Ticking ------------------------------------------------------------------

void QVirtualCamera::OnOrvoActionToggled(const QString& orvo_id, bool checked) {
    // Computed before anything else because it decides both the untick path and the ticks restored
    // later.
    const bool wired = wired_cameras_.contains(orvo_id);
    applog::Log(QStringLiteral("[QVirtualCamera::%1]: [%2] Action Toggled Checked = %3")
                    .arg(QLatin1String("OnOrvoActionToggled"), orvo_id,
                         checked ? QLatin1String("true") : QLatin1String("false")));
    // Unticking a wireless camera ends its session and clears the last-used camera so that it is
    // not reconnected; unticking a wired camera goes on to the lookup below.
    if (!checked && !wired) {
        WriteLastUsedCamera(QString());
        sessions_->RemoveDevice(orvo_id);
        RefreshAllEntries();
        return;
    }
    // Kind 0 is a single camera; hubs and broadcasters share the other path.
    if (std::optional<CameraRecord> record = FindCamera(orvo_id)) {
        if (record->kind == 0)
            ConnectSingleCamera(*record, checked, wired);
        else
            ConnectHubOrBroadcaster(*record);
        return;
    }
    // An id without a record is not connected. A wired one gets the hint about the Wi-Fi network,
    // and the tick goes back to ticked for a wired entry and unticked for a wireless one.
    if (wired)
        parts_.dialogs->WarningBox(QLatin1String(kWarningTitle), QLatin1String(kWirelessHint));
    menu_->SetTicked(orvo_id, wired);
}

// The checks run in a fixed order: firmware update, application update, busy, takeover question,
// then password. Each refusal puts the tick back to the entry's wired state before returning.
void QVirtualCamera::ConnectSingleCamera(const CameraRecord& record, bool, bool wired) {
    const QString& id = record.id;
    if (record.firmware_update_required) {
        parts_.dialogs->WarningBox(QLatin1String(kWarningTitle),
                                   UpdateRequiredText(record.camera_type));
        menu_->SetTicked(id, wired);
        return;
    }
    if (record.app_update_required) {
        parts_.dialogs->ErrorBox(QLatin1String(kErrorTitle), QLatin1String(kAppOutOfDate));
        menu_->SetTicked(id, wired);
        return;
    }

    // Disables every entry while dialogs may be open, so no second camera can be ticked in the
    // meantime; success re-enables only this camera's entry.
    menu_->SelectCamera(QString());
    bool answer = false;
    // A zero activity state skips both the busy check and the question.
    if (record.activity_state != 0) {
        const QString status = record.status_text;
        if (record.busy) {
            parts_.dialogs->ErrorBox(QLatin1String(kErrorTitle), QLatin1String(kBusyText));
            menu_->SetTicked(id, wired);
            RefreshAllEntries();
            return;
        }
        // The user is asked only when the status is non-empty and bit 0 is clear. A "yes" is
        // passed to AddDevice as disconnect_all.
        if (!status.isEmpty() && (record.activity_state & 1u) == 0) {
            answer = parts_.dialogs->QuestionBox(
                QLatin1String(kWarningTitle),
                wired ? QLatin1String(kWiredQuestion) : record.busy_question);
            qDebug() << "Toggled orvo is busy can_start:" << answer;
            menu_->SetTicked(id, answer || wired);
            if (!answer) {
                RefreshAllEntries();
                return;
            }
        }
    }

    QString password;
    if (record.password_protected) {
        // A stored password is used without prompting; the dialog opens only when none is stored.
        // A cancel also clears the last-used camera, so the refresh does not reconnect it.
        password = passwords_->GetPassword(id);
        if (password.isEmpty() && !PasswordDialog(&password)) {
            WriteLastUsedCamera(QString());
            menu_->SetTicked(id, wired);
            RefreshAllEntries();
            return;
        }
    }

    // HEVC is asked for only when both the camera and this computer support it.
    const bool hevc = record.hevc && hevc_available_;
    // The last argument is the kind, here fixed at 0 for a single camera.
    sessions_->AddDevice(id, record.display_name, record.address, record.port, record.local_address,
                         record.camera_type, record.os, password, answer, hevc, 0);
    menu_->SelectCamera(id);
    menu_->SetTicked(id, true);
    WriteLastUsedCamera(id);
}

// Follows the same busy, question and password steps as ConnectSingleCamera but without the update
// checks and the wired handling. A refusal on busy unticks the entry, and a declined question or a
// cancelled password leaves the last-used camera as it is.
void QVirtualCamera::ConnectHubOrBroadcaster(const CameraRecord& record) {
    const QString& id = record.id;
    menu_->SelectCamera(QString());
    bool answer = false;
    if (record.activity_state != 0) {
        const QString status = record.status_text;
        if (record.busy) {
            parts_.dialogs->ErrorBox(QLatin1String(kErrorTitle), QLatin1String(kBusyText));
            menu_->SetTicked(id, false);
            return;
        }
        if (!status.isEmpty() && (record.activity_state & 1u) == 0) {
            answer =
                parts_.dialogs->QuestionBox(QLatin1String(kWarningTitle), record.busy_question);
            qDebug() << "Toggled orvo is busy can_start:" << answer;
            menu_->SetTicked(id, answer);
            if (!answer)
                return;
        }
    }

    QString password;
    if (record.password_protected) {
        password = passwords_->GetPassword(id);
        if (password.isEmpty() && !PasswordDialog(&password)) {
            RefreshAllEntries();
            return;
        }
    }

    const bool hevc = record.hevc && hevc_available_;
    sessions_->AddDevice(id, record.display_name, record.address, record.port, record.local_address,
                         record.camera_type, record.os, password, answer, hevc, record.kind);
    menu_->SelectCamera(id);
    menu_->SetTicked(id, true);
    WriteLastUsedCamera(id);
}

// ---- Panel entries ---------------------------------------------------------------

void QVirtualCamera::RefreshEntry(const QString& id) {
    // With no record, the entry keeps these defaults: "Wired" or "Ready", the id as its name, full
    // battery, unlocked and not busy.
    const std::optional<CameraRecord> record = FindCamera(id);
    const QString current = sessions_->CurrentDeviceId();
    const bool wired = wired_cameras_.contains(id);

    QString status = QLatin1String(wired ? kWired : kReady);
    QString name = id;
    int battery = 100;
    bool locked = false;
    bool busy = false;
    if (record) {
        // A wired single camera keeps the "Wired" status; hubs, broadcasters and wireless cameras
        // show the record's status text.
        if (!(record->kind == 0 && wired))
            status = record->status_text;
        name = record->display_name;
        busy = record->busy;
        battery = record->battery;
        locked = record->password_protected;
    } else if (wired && id.startsWith(QLatin1Char('m'))) {
        // Only a wired id with no record is renamed, and only its first letter is capitalised:
        // "m1234" becomes "M1234".
        name = QLatin1Char('M') + id.mid(1);
    }

    // A wired camera cannot stream over the network.
    if (wired && id == current)
        emit cameraShouldDisconnect(id);

    // The streaming camera shows no status and is never busy; every other entry is shown busy
    // while any camera streams.
    if (id == current) {
        status.clear();
        busy = false;
    } else if (!current.isEmpty()) {
        busy = true;  // while one camera streams, the others are shown busy
    }

    menu_->UpdateCamera(id, name, status, battery, locked, busy);
    // The streaming entry's tick is left alone; every other entry is ticked only when it is wired.
    if (id != current)
        menu_->SetTicked(id, wired);

    // Reconnects by itself to the camera used last.
    if (current.isEmpty() && status == QLatin1String(kReady) && !id.isEmpty() &&
        id == last_used_camera_) {
        menu_->SetTicked(id, true);
        menu_->Trigger(id);
    }
}

// Takes a copy of the ids, because a refresh can trigger a connection and change the entries.
void QVirtualCamera::RefreshAllEntries() {
    const QStringList ids = menu_->CameraIds();
    for (const QString& id : ids)
        RefreshEntry(id);
}

void QVirtualCamera::CameraGone(const QString& id) {
    // Only the single-camera browser is consulted. An id still listed there, or still wired, keeps
    // its entry and is refreshed; any other id loses its session and its entry.
    const bool found = browsers_[0]->Find(id).has_value();
    const bool wired = wired_cameras_.contains(id);
    if (!found && !wired) {
        sessions_->RemoveDevice(id);
        menu_->RemoveCamera(id);
        RefreshAllEntries();
    } else {
        RefreshEntry(id);
    }
}

// ---- Discovery events --------------------------------------------------------

void QVirtualCamera::OnCameraAdded(const QString& name, const QString&) {
    RefreshEntry(name);
}

void QVirtualCamera::OnCameraUpdated(const QString& id) {
    RefreshEntry(id);
}

void QVirtualCamera::OnCameraRemoved(const QString& id) {
    // The streaming camera's session reports by itself when it is really gone.
    if (id == sessions_->CurrentDeviceId())
        return;
    CameraGone(id);
}

void QVirtualCamera::OnCorvinRemoved(const QString& id) {
    // With corvin support, the streaming Corvin is left to its session as in OnCameraRemoved.
    // Without it, the removal is logged and always goes through CameraGone.
    if (corvin_support_ && id == sessions_->CurrentDeviceId())
        return;
    if (!corvin_support_) {
        applog::Log(QStringLiteral("[QVirtualCamera::%1]: Remove Corvin [%2] ")
                        .arg(QLatin1String("OnCorvinRemoved"), id));
    }
    CameraGone(id);
}

void QVirtualCamera::USBDeviceAdded(const QString& id) {
    // The wired set is updated before the refresh, so that RefreshEntry and CameraGone see the new
    // state.
    wired_cameras_.insert(id);
    RefreshEntry(id);
}

void QVirtualCamera::USBDeviceRemoved(const QString& id) {
    wired_cameras_.remove(id);
    CameraGone(id);
}

// ---- Session events -------------------------------------------------------------

void QVirtualCamera::OnCameraConnected(const QString&) {}

void QVirtualCamera::OnCameraDisconnected(const QString& id) {
    applog::Log(QStringLiteral("[QVirtualCamera::%1]: Camera \"%2\" has been disconnected.")
                    .arg(QLatin1String("OnCameraDisconnected"), id));
}

void QVirtualCamera::OnCameraError(const QString& id, const QString& text) {
    // Errors of sessions other than the current one are ignored; an empty text is shown as
    // "Unknown Error".
    if (id != sessions_->CurrentDeviceId())
        return;
    menu_->SetStateText(id, text.isEmpty() ? QStringLiteral("Unknown Error") : text);
}

void QVirtualCamera::OnCameraReconnecting(const QString& id) {
    const std::optional<CameraRecord> record = FindCamera(id);
    // A reconnecting camera that no browser knows any more is handled like a removed camera.
    if (!record) {
        CameraGone(id);
        return;
    }
    if (id == sessions_->CurrentDeviceId()) {
        applog::Log(applog::Timed(kClass, "OnCameraReconnecting",
                                  QStringLiteral("camera=%1, reconnecting...").arg(id)));
        menu_->SetStateText(id, QStringLiteral("reconnecting..."));
        // The virtual camera shows the idle animation while the session reconnects.
        sessions_->ResumeIdleAnimation(id);
    }
}

void QVirtualCamera::OnCameraAuthorized(const QString& camera, int err_code, const QString& err_msg,
                                        const QString& password) {
    applog::Log(applog::Timed(
        kClass, "OnCameraAuthorized",
        QStringLiteral("camera=%1, code=%2, msg=\"%3\".").arg(camera).arg(err_code).arg(err_msg)));
    const std::optional<CameraRecord> record = FindCamera(camera);
    // Only password-protected cameras are handled. Code 0 stores the password that worked, code 2
    // is a rejected password, and any other code is ignored.
    if (!record || !record->password_protected)
        return;
    if (err_code == 0) {
        passwords_->SavePassword(camera, password);
        return;
    }
    if (err_code != 2)
        return;

    // A stored password that stopped working is dropped without a word; a
    // typed one that is wrong is worth telling the user about.
    if (!passwords_->GetPassword(camera).isEmpty()) {
        passwords_->SavePassword(camera, QString());
    } else {
        parts_.dialogs->ErrorBox(QStringLiteral("Authorization failed"),
                                 QStringLiteral("The password you have entered is invalid.  "
                                                "Please try again."));
    }
    // Whichever way the password failed, the user is asked again. A cancel ends the session and
    // clears the last-used camera; a typed password is sent, and it is stored only when a later
    // code 0 reports it back.
    QString typed;
    if (!PasswordDialog(&typed)) {
        sessions_->RemoveDevice(camera);
        WriteLastUsedCamera(QString());
        RefreshAllEntries();
        return;
    }
    sessions_->AuthorizeDevice(camera, typed);
}

void QVirtualCamera::OnCameraShouldDisconnect(const QString& id) {
    applog::Log(applog::Timed(kClass, "OnCameraShouldDisconnect",
                              QStringLiteral("camera=%1, should disconnect.").arg(id)));
    if (id != sessions_->CurrentDeviceId()) {
        RefreshAllEntries();
        return;
    }
    // The record is looked up before the session is removed, so the dialog title can depend on its
    // kind.
    const std::optional<CameraRecord> record = FindCamera(id);
    sessions_->RemoveDevice(id);
    if (!record) {
        RefreshAllEntries();
        return;
    }
    // The last-used camera is cleared only when it is this camera, so that RefreshAllEntries does
    // not reconnect it at once.
    if (last_used_camera_ == id)
        WriteLastUsedCamera(QString());
    RefreshAllEntries();
    // The dialog comes after the refresh, so the panel is already up to date while the modal box
    // is open.
    parts_.dialogs->ErrorBox(
        QStringLiteral("%1 Disconnected")
            .arg(record->kind == 1 ? QLatin1String("Didevive") : QLatin1String("Orvo")),
        QStringLiteral("If this is an error,  please reconnect manually or select a different "
                       "video source."));
}

void QVirtualCamera::OnCameraVideoStarted(const QString& fw_version, const QString& serial_number,
                                          qint64 source_type, const QString& os) {
    const int type = static_cast<int>(source_type);
    // Analytics is optional; without it, only the log line is written.
    if (analytics_)
        analytics_->SessionStarted(fw_version, serial_number, type, os);
    applog::Log(QStringLiteral("%1: WebcamSessionStarted fw=%2 serial=%3 source_type=%4 os=%5")
                    .arg(QLatin1String("OnCameraVideoStarted"), fw_version, serial_number,
                         cameraman::CameraTypeName(type), os));
}

void QVirtualCamera::OnCameraVideoStopped(const QString& fw_version, const QString& serial_number,
                                          qint64 source_type, const QString& os, qint64 duration) {
    const int type = static_cast<int>(source_type);
    if (analytics_)
        analytics_->SessionStopped(duration, fw_version, serial_number, type, os);
    // A check put off while the camera was in use runs now.
    if (update_check_pending_) {
        update_check_pending_ = false;
        StartUpdateCheck(false);
    }
    applog::Log(
        QStringLiteral("%1: WebcamSessionStopped fw=%2 serial=%3 duration=%4 source_type=%5 os=%6")
            .arg(QLatin1String("OnCameraVideoStopped"), fw_version, serial_number,
                 QString::number(duration), cameraman::CameraTypeName(type), os));
}

void QVirtualCamera::UpdateStatistics(const QString& camera, double bitrate,
                                      const QString& resolution, const QString& enc_type) {
    // Resolution, rate and encoder fill the state text: "1920x1080" and "HEVC" give "1920x1080
    // <rate text> (HEVC)".
    menu_->SetStateText(camera, tr("%1 %2 (%3)").arg(resolution, RateText(bitrate), enc_type));
}

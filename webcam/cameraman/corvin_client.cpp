/*
 * Handles the broadcaster's answers on top of the hub client. A wait-for-user authorisation error
 * becomes a timed retry. get_settings asks for the broadcaster's identity fields. The web-session
 * command codes are logged under the composite-session names. Everything else comes from
 * CDideviveCameramanClient.
 */
#include "webcam/cameraman/corvin_client.h"

#include <QDebug>

#include "webcam/cameraman/answer_parsing.h"
#include "webcam/cameraman/camera_errors.h"
#include "webcam/cameraman/command_codes.h"

namespace cameraman {

void CCorvinCameramanClient::AuthorizeResult(SCameraAnswer& answer, rapidjson::Document&) {
    if (!answer.result && answer.error_code == kErrorUserWaitDelay) {
        // The device waits for its user to accept us: ask again, and keep the
        // worker from treating the answer as a refusal.
        RetryAuthorizeLater(kAuthorizeRetryMs);
        qDebug() << "AuthorizeResult";
        answer.result = true;
        return;
    }
    // Every other outcome, success included, follows the hub's rules.
    HubAuthorizeResult(answer);
}

bool CCorvinCameramanClient::GetSettingsCmd() {
    return SendGetSettings({"broadcaster_id", "broadcaster_name", "broadcaster_version"});
}

void CCorvinCameramanClient::GetSettingsResult(SCameraAnswer& answer,
                                               rapidjson::Document& document) {
    if (!answer.result)
        return;
    SHubSettings broadcaster;
    // A reply missing the requested fields fails the answer, which the worker then judges as a
    // disconnection.
    if (!ReadCorvinSettings(document, broadcaster)) {
        answer.result = false;
        return;
    }
    qDebug().noquote() << QStringLiteral("Corvin: \nid = ") + broadcaster.id +
                              QStringLiteral("\nname = ") + broadcaster.name +
                              QStringLiteral("\nversion = ") + broadcaster.version +
                              QStringLiteral(".");
    WithParams([&](SConnectionParams& active, SConnectionParams&) {
        // The serial number is a fixed label, not read from the device; only the version comes
        // from the answer.
        active.serial_number = QStringLiteral("broadcaster");
        active.firmware_version = broadcaster.version;
    });
    // The connection is finished here, with no set_time step.
    InvokeConnectionDone();
}

QString CCorvinCameramanClient::CommandName(quint32 code) const {
    if (code == kStartWebSession)
        return QStringLiteral("start_composite_session");
    if (code == kStopWebSession)
        return QStringLiteral("stop_composite_session");
    // Codes other than the two session commands keep the base names.
    return CCameramanClient::CommandName(code);
}

}  // namespace cameraman

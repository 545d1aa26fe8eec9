/*
 * Implements the hub's part of connecting. A successful authorisation leads straight to
 * get_settings, and failures are sorted for the password prompt. The settings answer fills in the
 * version and a fixed serial label before the connection is reported done. HubAuthorizeResult is
 * kept separate so the broadcaster subclass can run the same rules after its own retry check.
 */
#include "webcam/cameraman/didevive_client.h"

#include <QDebug>

#include "webcam/cameraman/answer_parsing.h"
#include "webcam/cameraman/camera_errors.h"
#include "webcam/cameraman/command_codes.h"

namespace cameraman {

void CDideviveCameramanClient::HubAuthorizeResult(SCameraAnswer& answer) {
    if (answer.result) {
        RequestCommand(kGetSettings);
    } else if (answer.error_code == kErrorNone) {
        answer.error_code = kErrorInvalidSyntax;
        answer.error_description = ErrorText(kErrorInvalidSyntax);
    } else if (answer.error_code == kErrorUnauthorized) {
        // Only an unauthorised error turns the password prompt on; any other error turns it off.
        SetAwaitingPassword(true);
        answer.error_description = ErrorText(kErrorUnauthorized);
    } else {
        SetAwaitingPassword(false);
    }
    // On success the description is left out, so nothing is shown as an error.
    ReportAuthorization(static_cast<int>(answer.error_code),
                        answer.result ? QString() : answer.error_description);
}

void CDideviveCameramanClient::AuthorizeResult(SCameraAnswer& answer, rapidjson::Document&) {
    HubAuthorizeResult(answer);
}

bool CDideviveCameramanClient::GetSettingsCmd() {
    return SendGetSettings({"didevive_id", "didevive_name", "didevive_version"});
}

void CDideviveCameramanClient::GetSettingsResult(SCameraAnswer& answer,
                                                 rapidjson::Document& document) {
    if (!answer.result)
        return;
    SHubSettings hub;
    if (!ReadDideviveSettings(document, hub)) {
        answer.result = false;
        return;
    }
    qDebug().noquote() << QStringLiteral("Didevive: \nid = ") + hub.id +
                              QStringLiteral("\nname = ") + hub.name +
                              QStringLiteral("\nversion = ") + hub.version + QStringLiteral(".");
    WithParams([&](SConnectionParams& active, SConnectionParams&) {
        // A fixed label. InvokeConnectionDone follows directly, since the hub takes no set_time.
        active.serial_number = QStringLiteral("didevive");
        active.firmware_version = hub.version;
    });
    InvokeConnectionDone();
}

}  // namespace cameraman

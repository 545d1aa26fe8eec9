#pragma once
// A broadcaster device: authorises like the multicam hub but may ask the user
// to confirm (error 101, retried every second), and runs its web session with
// the composite-session commands.

#include "webcam/cameraman/didevive_client.h"

namespace cameraman {

class CCorvinCameramanClient : public CDideviveCameramanClient {
    Q_OBJECT

public:
    using CDideviveCameramanClient::CDideviveCameramanClient;

    static constexpr int kAuthorizeRetryMs = 1000;

protected:
    void AuthorizeResult(SCameraAnswer& answer, rapidjson::Document& document) override;
    void GetSettingsResult(SCameraAnswer& answer, rapidjson::Document& document) override;
    bool GetSettingsCmd() override;
    QString CommandName(quint32 code) const override;
};

}  // namespace cameraman

#pragma once
// A multicam hub that mixes several cameras: no protocol version, no modes to
// unlock and no set_time; the connection is done once its names are read.

#include "webcam/cameraman/cameraman_client.h"

namespace cameraman {

class CDideviveCameramanClient : public CCameramanClient {
    Q_OBJECT

public:
    using CCameramanClient::CCameramanClient;

protected:
    void AuthorizeResult(SCameraAnswer& answer, rapidjson::Document& document) override;
    void GetSettingsResult(SCameraAnswer& answer, rapidjson::Document& document) override;
    bool GetSettingsCmd() override;

    // The authorisation rules the broadcaster kind shares.
    void HubAuthorizeResult(SCameraAnswer& answer);
};

}  // namespace cameraman

#pragma once
// The maker's own cameras: authorisation reports the protocol version, and
// get_settings reports the modes that must be off before streaming.

#include "webcam/cameraman/cameraman_client.h"

namespace cameraman {

class COrvoCameramanClient : public CCameramanClient {
    Q_OBJECT

public:
    using CCameramanClient::CCameramanClient;

protected:
    void AuthorizeResult(SCameraAnswer& answer, rapidjson::Document& document) override;
    void GetSettingsResult(SCameraAnswer& answer, rapidjson::Document& document) override;
    bool GetSettingsCmd() override;
};

}  // namespace cameraman

#pragma once
// Makes sure exactly one working virtual microphone and one working virtual
// camera are installed before the devices are opened: checks the device
// service's version, then validates each kind, removing broken devices of
// this product and installing missing ones through the service.

#include <QString>

#include "webcam/devices/service_client.h"

class AudioDeviceManager {
public:
    static constexpr uint32_t kExpectedServiceVersion = 2;
    // Passes per device kind before validation gives up.
    static constexpr int kMaxPasses = 10;

    // Version check, then ValidateAudioDevices and ValidateVideoDevices. Throws
    // std::runtime_error with a message for the user ("Please start 'Orvo
    // Wireless Camera' service" when the service is missing or of another
    // version; the validations' messages unchanged). `program_folder` holds
    // the AudioDriver/ and VideoDriver/ INF files.
    explicit AudioDeviceManager(const QString& program_folder,
                                const ServiceClient& client = ServiceClient());

    void ValidateAudioDevices();
    void ValidateVideoDevices();

    // The INF file the service installs a kind from: below the program folder,
    // or the installed product's for development builds.
    static QString AudioInfPath(const QString& program_folder);
    static QString VideoInfPath(const QString& program_folder);

private:
    struct Kind;
    void Validate(const Kind& kind);

    QString program_folder_;
    ServiceClient client_;
};

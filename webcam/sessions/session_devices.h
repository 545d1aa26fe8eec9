#pragma once
// The pair of virtual devices as the sessions manager uses them: two status
// queries and the two writes. The real pair is the device manager's check
// of the installed devices followed by the two device handles.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "webcam/devices/audio_device_manager.h"
#include "webcam/devices/io_control.h"

class ISessionDevices {
public:
    static constexpr uint32_t kStatusFailed = 0xFFFFFFFF;

    virtual ~ISessionDevices() = default;
    // The status word (non-zero while an application reads), or kStatusFailed.
    virtual uint32_t VideoStatus(uint32_t* word1, uint32_t* height, uint32_t* word3) = 0;
    virtual uint32_t AudioStatus() = 0;
    virtual void WriteVideo(int64_t timestamp, uint32_t format, uint32_t width, uint32_t height,
                            const uint8_t* plane0, uint32_t stride0, const uint8_t* plane1,
                            uint32_t stride1, const uint8_t* plane2, uint32_t stride2) = 0;
    virtual void WriteAudio(uint32_t param1, uint32_t param2, const uint8_t* samples,
                            uint64_t length, int64_t timestamp) = 0;
};

class IoControlDevices : public ISessionDevices {
public:
    // Checks and repairs the installed devices through the device service,
    // then opens the microphone and the camera. Throws std::runtime_error as
    // the device manager and the device handles do.
    explicit IoControlDevices(const QString& program_folder);

    uint32_t VideoStatus(uint32_t* word1, uint32_t* height, uint32_t* word3) override;
    uint32_t AudioStatus() override;
    void WriteVideo(int64_t timestamp, uint32_t format, uint32_t width, uint32_t height,
                    const uint8_t* plane0, uint32_t stride0, const uint8_t* plane1,
                    uint32_t stride1, const uint8_t* plane2, uint32_t stride2) override;
    void WriteAudio(uint32_t param1, uint32_t param2, const uint8_t* samples, uint64_t length,
                    int64_t timestamp) override;

private:
    AudioDeviceManager device_manager_;
    IoControl audio_;
    IoControl video_;
};

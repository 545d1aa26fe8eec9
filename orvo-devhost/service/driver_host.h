#pragma once
// The drivers of the recorded devices: a virtual device stand-in for each
// device whose service is one of the two the service hosts. Nothing else is
// ever started; an INF only names which of these a device gets.

#include <QString>

#include <map>
#include <memory>
#include <string>

#include "orvo-devhost/service/device_registry.h"
#include "orvo-devhost/vdev/interface_path.h"

namespace vdev {
class VirtualDevice;
}

namespace devhost {

inline constexpr char kCameraService[] = "OrvoVideoCamera";
inline constexpr char kMicrophoneService[] = "orvovad_componentizedaudio";

// The stand-in a driver service name stands for (exact, case included);
// kUnknown for every other name.
vdev::DeviceKind StandInFor(const QString& service);

// The two devices the product ships, as their INF files describe them. An
// install must match one of them in every value: the class decides the
// instance id, the service the stand-in, so a mix of the two (a camera
// service under another class, say) is refused.
struct ShippedDevice {
    vdev::DeviceKind kind;
    const char* class_name;   // compared without case
    const char* class_guid;   // lower case, with braces
    const char* hardware_id;  // compared without case
    const char* service;      // exact
};

// The shipped device these values describe; null for anything else.
const ShippedDevice* FindShippedDevice(const QString& class_name, const QString& class_guid,
                                       const QString& hardware_id, const QString& service);

class IDriverHost {
public:
    virtual ~IDriverHost() = default;

    // Starts the stand-in of a device in the interface folder named after
    // its instance id; false with a reason when it cannot serve.
    virtual bool Start(const QString& instance_id, vdev::DeviceKind kind, std::string* why) = 0;
    // Stops it (nothing when it does not run).
    virtual void Stop(const QString& instance_id) = 0;
    virtual bool IsServing(const QString& instance_id) const = 0;
};

// Stand-ins as vdev::VirtualDevice sockets under a device root. Used from the
// service thread only.
class VirtualDeviceHost final : public IDriverHost {
public:
    explicit VirtualDeviceHost(std::string device_root);
    ~VirtualDeviceHost() override;
    VirtualDeviceHost(const VirtualDeviceHost&) = delete;
    VirtualDeviceHost& operator=(const VirtualDeviceHost&) = delete;

    bool Start(const QString& instance_id, vdev::DeviceKind kind, std::string* why) override;
    void Stop(const QString& instance_id) override;
    bool IsServing(const QString& instance_id) const override;

private:
    std::string device_root_;
    std::map<QString, std::unique_ptr<vdev::VirtualDevice>> devices_;
};

}  // namespace devhost

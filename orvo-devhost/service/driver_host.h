#pragma once
// The drivers of the recorded devices: a virtual device stand-in for each
// device whose service is one of the two the service hosts. Nothing else is
// ever started; an INF only names which of these a device gets.

#include <QString>

#include <map>
#include <memory>
#include <string>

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

class IDriverHost {
public:
    virtual ~IDriverHost() = default;

    // Starts the stand-in of a device; false with a reason when it cannot serve.
    virtual bool Start(const QString& instance_id, vdev::DeviceKind kind, int instance_number,
                       std::string* why) = 0;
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

    bool Start(const QString& instance_id, vdev::DeviceKind kind, int instance_number,
               std::string* why) override;
    void Stop(const QString& instance_id) override;
    bool IsServing(const QString& instance_id) const override;

private:
    std::string device_root_;
    std::map<QString, std::unique_ptr<vdev::VirtualDevice>> devices_;
};

}  // namespace devhost

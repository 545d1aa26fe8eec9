#include "orvo-devhost/service/driver_host.h"

#include <utility>

#include "orvo-devhost/vdev/virtual_device.h"

namespace devhost {

vdev::DeviceKind StandInFor(const QString& service) {
    if (service == QLatin1String(kCameraService))
        return vdev::DeviceKind::kCamera;
    if (service == QLatin1String(kMicrophoneService))
        return vdev::DeviceKind::kMicrophone;
    return vdev::DeviceKind::kUnknown;
}

VirtualDeviceHost::VirtualDeviceHost(std::string device_root)
    : device_root_(std::move(device_root)) {}

VirtualDeviceHost::~VirtualDeviceHost() = default;

bool VirtualDeviceHost::Start(const QString& instance_id, vdev::DeviceKind kind,
                              int instance_number, std::string* why) {
    if (devices_.count(instance_id) != 0)
        return true;
    auto device = vdev::VirtualDevice::Start(kind, instance_number, device_root_, why);
    if (!device)
        return false;
    devices_.emplace(instance_id, std::move(device));
    return true;
}

void VirtualDeviceHost::Stop(const QString& instance_id) {
    devices_.erase(instance_id);
}

bool VirtualDeviceHost::IsServing(const QString& instance_id) const {
    return devices_.count(instance_id) != 0;
}

}  // namespace devhost

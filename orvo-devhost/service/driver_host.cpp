/*
 * Decides which virtual device kind a driver service or a shipped device gets, and runs one
 * vdev::VirtualDevice per started instance id. Start builds it in a folder under the device root
 * named after the instance id and keeps it in devices_. Stop erases it, which destroys it through
 * its unique_ptr, and IsServing is membership in devices_.
 */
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

namespace {

constexpr ShippedDevice kShippedDevices[] = {
    {vdev::DeviceKind::kCamera, "Camera", kCameraClassGuid, "orvovideocamera", kCameraService},
    {vdev::DeviceKind::kMicrophone, "MEDIA", kMediaClassGuid, "Root\\orvo_componentized_audio",
     kMicrophoneService},
};

}  // namespace

const ShippedDevice* FindShippedDevice(const QString& class_name, const QString& class_guid,
                                       const QString& hardware_id, const QString& service) {
    for (const ShippedDevice& device : kShippedDevices) {
        // Class name and hardware id match without case, but GUID and service match only exactly,
        // so the GUID must already be lower case, as ReadInfClass makes it.
        if (class_name.compare(QLatin1String(device.class_name), Qt::CaseInsensitive) == 0 &&
            class_guid == QLatin1String(device.class_guid) &&
            hardware_id.compare(QLatin1String(device.hardware_id), Qt::CaseInsensitive) == 0 &&
            service == QLatin1String(device.service)) {
            return &device;
        }
    }
    return nullptr;
}

VirtualDeviceHost::VirtualDeviceHost(std::string device_root)
    : device_root_(std::move(device_root)) {}

VirtualDeviceHost::~VirtualDeviceHost() = default;

bool VirtualDeviceHost::Start(const QString& instance_id, vdev::DeviceKind kind, std::string* why) {
    // A second Start for a running id succeeds without touching why or the running device.
    if (devices_.count(instance_id) != 0)
        return true;
    const std::string folder =
        vdev::InterfaceFolderNameForInstance(kind, instance_id.toStdString());
    if (folder.empty()) {
        *why = "no interface folder for this instance id";
        return false;
    }
    auto device = vdev::VirtualDevice::StartInFolder(kind, device_root_ + "/" + folder, why);
    // On failure nothing is stored, so IsServing stays false and a later Start tries again.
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

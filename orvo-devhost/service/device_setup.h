#pragma once
// What SetupAPI and the configuration manager do for the service: install a
// device from an INF file, remove it, rename its audio endpoint, and tell each
// device's state (its problem code).

#include <QString>

#include <cstdint>
#include <vector>

#include "orvo-devhost/service/device_registry.h"
#include "orvo-devhost/service/inf_file.h"

namespace devhost {

class IDriverHost;
class IEventSink;

// Device problem codes.
constexpr uint32_t kProblemNone = 0;
constexpr uint32_t kProblemFailedStart = 10;    // the stand-in's sockets could not be made
constexpr uint32_t kProblemFailedInstall = 28;  // no stand-in exists for the device's service

// The endpoint a microphone gets, as the audio stack would make it.
inline constexpr char kEndpointFriendlyName[] = "Orvo Virtual Microphone";

// Used from the service thread only.
class DeviceSetup {
public:
    struct Device {
        DeviceRecord record;
        uint32_t problem_code = kProblemNone;
    };

    DeviceSetup(DeviceRegistry* registry, IDriverHost* drivers, IEventSink* events);

    // Gives a recorded microphone without its audio endpoint a new one (a
    // registry written by an older service, or edited by hand).
    void RepairEndpoints();
    // Starts the stand-in of every recorded device that has one (service start).
    void StartDrivers();
    // Stops every stand-in (service stop); the records stay.
    void StopDrivers();

    // Every recorded device with its problem code, in instance id order.
    std::vector<Device> Devices() const;

    // Installs a new root device from `inf_path` for `hardware_id`, read on
    // behalf of `client`: instance id "ROOT\<CLASS>\NNNN" with the lowest free
    // number, a microphone with its audio endpoint child, its stand-in started
    // when its service has one. Only the two shipped devices are installed:
    // the INF's class, class GUID and service and the hardware id must all be
    // those of one of them. Returns the InstallDeviceCmd result bits: 0 when
    // the INF cannot be used (nothing is recorded then), else 1; a restart is
    // never needed.
    uint32_t Install(const QString& inf_path, const QString& hardware_id,
                     const ClientIdentity& client);

    // Stops the stand-in and deletes the record, children included.
    bool Remove(const QString& instance_id);

    // Sets the friendly name of the audio endpoint whose parent is `parent_id`.
    bool SetEndpointName(const QString& parent_id, const QString& name);

private:
    uint32_t ProblemCode(const DeviceRecord& record) const;
    bool StartDriver(const DeviceRecord& record);

    DeviceRegistry* registry_;
    IDriverHost* drivers_;
    IEventSink* events_;
};

}  // namespace devhost

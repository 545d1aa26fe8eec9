#include "orvo-devhost/service/device_setup.h"

#include <QRegularExpression>

#include "orvo-devhost/service/driver_host.h"
#include "orvo-devhost/service/event_sink.h"

namespace devhost {
namespace {

constexpr char kEndpointClassName[] = "AudioEndpoint";

// The four digits at the end of a generated instance id; -1 when there are none.
int InstanceNumber(const QString& instance_id) {
    static const QRegularExpression pattern(QStringLiteral("\\\\(\\d{4})$"));
    const QRegularExpressionMatch match = pattern.match(instance_id);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

bool IsEndpoint(const DeviceRecord& record) {
    return record.class_guid == QLatin1String(kAudioEndpointClassGuid) &&
           !record.parent_id.isEmpty();
}

}  // namespace

DeviceSetup::DeviceSetup(DeviceRegistry* registry, IDriverHost* drivers, IEventSink* events)
    : registry_(registry), drivers_(drivers), events_(events) {}

void DeviceSetup::StartDrivers() {
    for (const auto& entry : registry_->records()) {
        if (StandInFor(entry.second.service) != vdev::DeviceKind::kUnknown) {
            StartDriver(entry.second);
        }
    }
}

void DeviceSetup::StopDrivers() {
    for (const auto& entry : registry_->records())
        drivers_->Stop(entry.first);
}

bool DeviceSetup::StartDriver(const DeviceRecord& record) {
    std::string why = "no instance number in the instance id";
    const int number = InstanceNumber(record.instance_id);
    if (number >= 0 &&
        drivers_->Start(record.instance_id, StandInFor(record.service), number, &why)) {
        return true;
    }
    events_->Report(platform::EventType::kError,
                    "Device " + record.instance_id.toStdString() + " cannot start: " + why);
    return false;
}

uint32_t DeviceSetup::ProblemCode(const DeviceRecord& record) const {
    if (IsEndpoint(record)) {
        const DeviceRecord* parent = registry_->Find(record.parent_id);
        return parent != nullptr ? ProblemCode(*parent) : kProblemFailedInstall;
    }
    if (StandInFor(record.service) == vdev::DeviceKind::kUnknown)
        return kProblemFailedInstall;
    return drivers_->IsServing(record.instance_id) ? kProblemNone : kProblemFailedStart;
}

std::vector<DeviceSetup::Device> DeviceSetup::Devices() const {
    std::vector<Device> devices;
    devices.reserve(registry_->records().size());
    for (const auto& entry : registry_->records()) {
        devices.push_back(Device{entry.second, ProblemCode(entry.second)});
    }
    return devices;
}

uint32_t DeviceSetup::Install(const QString& inf_path, const QString& hardware_id,
                              const ClientIdentity& client) {
    const auto fail = [this, &inf_path](const QString& why) {
        events_->Report(platform::EventType::kError,
                        "InstallDevice '" + inf_path.toStdString() + "': " + why.toStdString());
        return 0u;
    };
    QByteArray content;
    QString why;
    if (!LoadInfFile(inf_path, client, &content, &why))
        return fail(why);
    // Everything is checked before anything is recorded, so a failed install
    // leaves no half-made device behind.
    InfDriver driver;
    if (!MatchInfDriver(InfDocument::Parse(content), hardware_id, &driver, &why))
        return fail(why);

    DeviceRecord device;
    device.instance_id = registry_->NextInstanceId(
        QStringLiteral("ROOT\\") + driver.device_class.name.toUpper() + QLatin1Char('\\'));
    if (device.instance_id.isEmpty())
        return fail(QStringLiteral("no free instance number"));
    device.class_guid = driver.device_class.guid;
    device.class_name = driver.device_class.name;
    device.hardware_id = hardware_id;
    device.service = driver.service;
    device.friendly_name = driver.description;
    device.driver_date = driver.driver_date;
    device.driver_version = driver.driver_version;

    std::vector<DeviceRecord> records{device};
    if (StandInFor(device.service) == vdev::DeviceKind::kMicrophone) {
        DeviceRecord endpoint;
        endpoint.instance_id =
            QStringLiteral("SWD\\MMDEVAPI\\") +
            QString(device.instance_id).replace(QLatin1Char('\\'), QLatin1Char('#'));
        endpoint.class_guid = QLatin1String(kAudioEndpointClassGuid);
        endpoint.class_name = QLatin1String(kEndpointClassName);
        endpoint.friendly_name = QLatin1String(kEndpointFriendlyName);
        endpoint.parent_id = device.instance_id;
        endpoint.driver_date = device.driver_date;
        endpoint.driver_version = device.driver_version;
        records.push_back(endpoint);
    }
    if (!registry_->Add(records, &why))
        return fail(why);

    // A stand-in that cannot start leaves the device installed with problem
    // code 10, as a driver that fails to start does.
    if (StandInFor(device.service) != vdev::DeviceKind::kUnknown)
        StartDriver(device);
    events_->Report(platform::EventType::kInformation, "InstallDevice " +
                                                           device.instance_id.toStdString() + " [" +
                                                           device.service.toStdString() + "]");
    return 1u;
}

bool DeviceSetup::Remove(const QString& instance_id) {
    QStringList removed;
    QString why;
    const bool ok = registry_->Remove(instance_id, &removed, &why);
    // Whatever left the registry loses its stand-in, even after a later failure.
    for (const QString& id : removed)
        drivers_->Stop(id);
    if (!ok) {
        events_->Report(platform::EventType::kError,
                        "RemoveDevice " + instance_id.toStdString() + ": " + why.toStdString());
    }
    return ok;
}

bool DeviceSetup::SetEndpointName(const QString& parent_id, const QString& name) {
    for (const auto& entry : registry_->records()) {
        if (!IsEndpoint(entry.second) || entry.second.parent_id != parent_id)
            continue;
        QString why;
        if (registry_->SetFriendlyName(entry.first, name, &why))
            return true;
        events_->Report(platform::EventType::kError,
                        "RenameDevice " + parent_id.toStdString() + ": " + why.toStdString());
        return false;
    }
    return false;
}

}  // namespace devhost

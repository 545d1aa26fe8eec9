/*
 * Turns requests about devices into changes of the device registry and of the running drivers.
 * Install loads an INF as the client may read it, matches it to one of the shipped devices,
 * records the device (and, for a microphone, an audio endpoint child) in one DeviceRegistry::Add,
 * then starts its driver through IDriverHost. Remove and SetEndpointName edit records, and Devices
 * reports each record with a problem code derived from the registry and from IsServing. The
 * registry, driver host and event sink are shared through the pointers given to the constructor,
 * and failures go to the event sink instead of being thrown.
 */
#include "orvo-devhost/service/device_setup.h"

#include "orvo-devhost/service/driver_host.h"
#include "orvo-devhost/service/event_sink.h"

namespace devhost {
namespace {

constexpr char kEndpointClassName[] = "AudioEndpoint";

// Both conditions are needed: a root record with the endpoint class GUID is not an endpoint, so
// ProblemCode never looks up a parent for it. The GUID comparison is exact; recorded GUIDs are
// lower case, like the constant.
bool IsEndpoint(const DeviceRecord& record) {
    return record.class_guid == QLatin1String(kAudioEndpointClassGuid) &&
           !record.parent_id.isEmpty();
}

// The stand-in a recorded root device gets: only a device that is one of the
// two shipped ones in every value has one.
vdev::DeviceKind StandInOf(const DeviceRecord& record) {
    // Children never get a driver of their own; an endpoint's state comes from its parent in
    // ProblemCode.
    if (!record.parent_id.isEmpty())
        return vdev::DeviceKind::kUnknown;
    // All four values must match one shipped device. A record edited to mix a camera class with
    // the microphone service gets kUnknown and no driver.
    const ShippedDevice* shipped =
        FindShippedDevice(record.class_name, record.class_guid, record.hardware_id, record.service);
    return shipped != nullptr ? shipped->kind : vdev::DeviceKind::kUnknown;
}

DeviceRecord EndpointOf(const DeviceRecord& device) {
    DeviceRecord endpoint;
    // The endpoint id is derived from the parent's, so the same microphone always gets the same
    // endpoint id: "ROOT\MEDIA\0000" gives "SWD\MMDEVAPI\ROOT#MEDIA#0000". The copy is needed
    // because replace() changes the string it is called on.
    endpoint.instance_id = QStringLiteral("SWD\\MMDEVAPI\\") +
                           QString(device.instance_id).replace(QLatin1Char('\\'), QLatin1Char('#'));
    endpoint.class_guid = QLatin1String(kAudioEndpointClassGuid);
    endpoint.class_name = QLatin1String(kEndpointClassName);
    // The endpoint's name is fixed and not taken from the INF; SetEndpointName can change it
    // later.
    endpoint.friendly_name = QLatin1String(kEndpointFriendlyName);
    endpoint.parent_id = device.instance_id;
    // Date and version are copied so the endpoint shows the same driver as its microphone.
    endpoint.driver_date = device.driver_date;
    endpoint.driver_version = device.driver_version;
    return endpoint;
}

}  // namespace

DeviceSetup::DeviceSetup(DeviceRegistry* registry, IDriverHost* drivers, IEventSink* events)
    : registry_(registry), drivers_(drivers), events_(events) {}

// Orphans are collected first and added after the scan, because Add changes the map being
// iterated. The inner scan makes this quadratic in the record count, which kMaxDevices bounds.
void DeviceSetup::RepairEndpoints() {
    std::vector<DeviceRecord> orphans;
    for (const auto& entry : registry_->records()) {
        if (StandInOf(entry.second) != vdev::DeviceKind::kMicrophone)
            continue;
        bool has_endpoint = false;
        for (const auto& child : registry_->records())
            has_endpoint =
                has_endpoint || (IsEndpoint(child.second) && child.second.parent_id == entry.first);
        if (!has_endpoint)
            orphans.push_back(entry.second);
    }
    for (const DeviceRecord& microphone : orphans) {
        QString why;
        // A lone child is the second form Add accepts, a child of a root already recorded. On
        // success why stays empty, so the information message ends after "restored".
        const bool added = registry_->Add({EndpointOf(microphone)}, &why);
        events_->Report(added ? platform::EventType::kInformation : platform::EventType::kError,
                        "Device " + microphone.instance_id.toStdString() +
                            (added ? ": audio endpoint restored" : ": no audio endpoint: ") +
                            why.toStdString());
    }
}

void DeviceSetup::StartDrivers() {
    for (const auto& entry : registry_->records()) {
        // Every child, and every root that matches no shipped device, is skipped; ProblemCode
        // reports those roots as kProblemFailedInstall (28).
        if (StandInOf(entry.second) != vdev::DeviceKind::kUnknown)
            StartDriver(entry.second);
    }
}

void DeviceSetup::StopDrivers() {
    // Stop is called for every record, children and never-started devices included; by the
    // IDriverHost contract it does nothing for ids that do not run.
    for (const auto& entry : registry_->records())
        drivers_->Stop(entry.first);
}

bool DeviceSetup::StartDriver(const DeviceRecord& record) {
    std::string why;
    // A device already running counts as started.
    if (drivers_->Start(record.instance_id, StandInOf(record), &why))
        return true;
    events_->Report(platform::EventType::kError,
                    "Device " + record.instance_id.toStdString() + " cannot start: " + why);
    return false;
}

// Example: the endpoint of "ROOT\MEDIA\0000" gets 0 while that microphone is served and 10 when
// its driver is not running. It gets 28 when the parent record is missing or is itself a child.
uint32_t DeviceSetup::ProblemCode(const DeviceRecord& record) const {
    // An endpoint works while its parent does. The parent is looked up once,
    // never followed further: a child of a child has no working parent.
    const DeviceRecord* device = &record;
    if (IsEndpoint(record)) {
        device = registry_->Find(record.parent_id);
        if (device == nullptr || !device->parent_id.isEmpty())
            return kProblemFailedInstall;
    }
    // This also catches root records that match no shipped device, which StartDrivers never
    // starts.
    if (StandInOf(*device) == vdev::DeviceKind::kUnknown)
        return kProblemFailedInstall;
    return drivers_->IsServing(device->instance_id) ? kProblemNone : kProblemFailedStart;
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
    // Every failure path logs the INF path with the reason and returns 0, the result for an INF
    // that cannot be used.
    const auto fail = [this, &inf_path](const QString& why) {
        events_->Report(platform::EventType::kError,
                        "InstallDevice '" + inf_path.toStdString() + "': " + why.toStdString());
        return 0u;
    };
    QByteArray content;
    QString why;
    // Access is judged by the client's identity, not the service's, since the request may come
    // from any local user.
    if (!LoadInfFile(inf_path, client, &content, &why))
        return fail(why);
    // Everything is checked before anything is recorded, so a failed install
    // leaves no half-made device behind.
    InfDriver driver;
    if (!MatchInfDriver(InfDocument::Parse(content), hardware_id, &driver, &why))
        return fail(why);
    // The service runs as root and every user may ask: it installs only the
    // two devices it ships, whatever an INF says.
    const ShippedDevice* shipped = FindShippedDevice(
        driver.device_class.name, driver.device_class.guid, hardware_id, driver.service);
    // Class name and GUID come from the INF's [Version], the service from its Services section and
    // the hardware id from the caller; one mismatch refuses the install before anything is
    // recorded.
    if (shipped == nullptr)
        return fail(QStringLiteral("not a device of this product"));

    DeviceRecord device;
    // The prefix comes from the shipped table, upper-cased: "MEDIA" gives "ROOT\MEDIA\" and
    // "Camera" gives "ROOT\CAMERA\". With no device of that class yet, the lowest free number is
    // 0000.
    device.instance_id = registry_->NextInstanceId(
        QStringLiteral("ROOT\\") + QString::fromLatin1(shipped->class_name).toUpper() +
        QLatin1Char('\\'));
    if (device.instance_id.isEmpty())
        return fail(QStringLiteral("no free instance number"));
    device.class_guid = driver.device_class.guid;
    // These are taken from the shipped entry, not the INF, so their spelling is the same whatever
    // case the INF used; the GUID is already lower case from ReadInfClass.
    device.class_name = QLatin1String(shipped->class_name);
    device.hardware_id = QLatin1String(shipped->hardware_id);
    device.service = QLatin1String(shipped->service);
    // The model line's key after [Strings] tokens are replaced.
    device.friendly_name = driver.description;
    device.driver_date = driver.driver_date;
    device.driver_version = driver.driver_version;

    // The root comes first and its child after it, the order Add expects; Add records both or
    // neither.
    std::vector<DeviceRecord> records{device};
    if (shipped->kind == vdev::DeviceKind::kMicrophone)
        records.push_back(EndpointOf(device));
    if (!registry_->Add(records, &why))
        return fail(why);

    // A stand-in that cannot start leaves the device installed with problem
    // code 10, as a driver that fails to start does.
    StartDriver(device);
    // Reported as installed even when StartDriver failed above; ProblemCode then shows 10 until
    // the driver runs.
    events_->Report(platform::EventType::kInformation, "InstallDevice " +
                                                           device.instance_id.toStdString() + " [" +
                                                           device.service.toStdString() + "]");
    return 1u;
}

bool DeviceSetup::Remove(const QString& instance_id) {
    QStringList removed;
    QString why;
    // removed can list ids even when ok is false, if part of the removal happened before the
    // failure.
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
    // The match on parent_id is exact, case included, and the first such endpoint in instance id
    // order is renamed. With no endpoint for parent_id the call returns false without reporting an
    // event.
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

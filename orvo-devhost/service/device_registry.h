#pragma once
// The device tree of the service: one record per device instance, kept in a
// folder under the service state, so devices survive restarts of the service
// as they survive reboots on Windows. The tree is two levels deep: root
// devices ("ROOT\<CLASS>\NNNN") and their children (a microphone's audio
// endpoint). One file holds a root device with all its children, so a device
// and its endpoint are written, renamed and removed together: a crash at any
// point leaves either the old file or the new one, never half a pair.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <vector>

namespace devhost {

// Setup class GUIDs the service knows by name.
inline constexpr char kMediaClassGuid[] = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
inline constexpr char kAudioEndpointClassGuid[] = "{c166523c-fe0c-4a94-a586-f1a80cfbbf3e}";
inline constexpr char kCameraClassGuid[] = "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}";

struct DeviceRecord {
    QString instance_id;
    QString class_guid;  // lower case, with braces
    QString class_name;
    QString hardware_id;
    QString service;
    QString friendly_name;
    uint32_t config_flags = 0;
    QString parent_id;         // empty for root devices
    uint64_t driver_date = 0;  // FILETIME
    QString driver_version;
};

class DeviceRegistry {
public:
    // The most devices the registry holds. A machine needs three (camera,
    // microphone, its endpoint); the limit keeps any local user from making
    // the root service start thousands of stand-ins.
    static constexpr size_t kMaxDevices = 64;

    // `folder` empty: kept in memory only.
    explicit DeviceRegistry(QString folder);

    // Reads every record file. The folder may hold anything: files that
    // cannot be read or parsed, duplicates, records of classes the service
    // does not know, children whose parent is not the root they are stored
    // with, root ids that are not "ROOT\<CLASS>\NNNN". All of these are left
    // out and named in *problems; nothing is ever followed from one record to
    // another, so no content can make loading (or later lookups) loop.
    void Load(QStringList* problems);

    // Ordered by instance id (UTF-16 code units).
    const std::map<QString, DeviceRecord>& records() const { return records_; }
    const DeviceRecord* Find(const QString& instance_id) const;

    // "<prefix>NNNN" with the lowest free four-digit number; empty when all
    // 10000 are taken.
    QString NextInstanceId(const QString& prefix) const;

    // Adds all of `records` or none of them: either a new root device
    // followed by its children, or children of one root device already
    // recorded. An id already present (compared without case), a record that
    // breaks the tree's shape, the device limit or a file that cannot be
    // written fails the whole call.
    bool Add(const std::vector<DeviceRecord>& records, QString* why);

    // Removes the device and its children; *removed lists their ids. False
    // when the device is unknown or a record file cannot be deleted.
    bool Remove(const QString& instance_id, QStringList* removed, QString* why);

    bool SetFriendlyName(const QString& instance_id, const QString& name, QString* why);

    // Whether `instance_id` has the shape of a root device's id,
    // "ROOT\<CLASS>\NNNN" (class: 1-32 letters, digits or '_').
    static bool IsRootInstanceId(const QString& instance_id);

private:
    bool Contains(const QString& instance_id) const;  // without case
    QString FilePath(const QString& root_id) const;
    // Writes the root device with its children as `records` would hold them.
    bool WriteRoot(const std::map<QString, DeviceRecord>& records, const QString& root_id,
                   QString* why) const;

    QString folder_;
    std::map<QString, DeviceRecord> records_;
};

}  // namespace devhost

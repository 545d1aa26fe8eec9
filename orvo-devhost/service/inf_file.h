#pragma once
// The subset of the Windows INF syntax the device service reads: [Version]
// (Class, ClassGuid, DriverVer), the [Manufacturer] models sections, the
// install section's AddService line, and %string% tokens from [Strings].
//
// Reading an INF never makes anything run: the service only takes names and
// versions from it.

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace devhost {

// Who asked for a file: the peer credentials of the pipe client.
struct ClientIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// INF files are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxInfFileSize = 64 * 1024;

// Reads an INF file on behalf of `client`. The service runs as root, so it
// refuses what the client could not read itself, and anything that is not a
// plain file: the path must be absolute, its last component not a symlink,
// every folder on the way searchable by the client, the file regular, readable
// by the client and at most kMaxInfFileSize. Nothing but a regular file is
// ever opened for reading (a FIFO or a device node is only looked at).
bool LoadInfFile(const QString& path, const ClientIdentity& client, QByteArray* content,
                 QString* why);

struct InfLine {
    QString key;         // left of '=', tokens replaced; empty when the line has no '='
    QStringList fields;  // comma-separated values, unquoted, tokens replaced
};

class InfDocument {
public:
    // UTF-16LE with its byte order mark, or UTF-8 (with or without one).
    static InfDocument Parse(const QByteArray& content);

    // The lines of a section (name compared without case); null when absent.
    const std::vector<InfLine>* Section(const QString& name) const;
    // The first field of `key` in `section` (keys compared without case).
    QString Value(const QString& section, const QString& key) const;

private:
    std::map<QString, std::vector<InfLine>> sections_;  // keyed by lower-case name
};

// What SetupDiGetINFClassW gives: the class name and its GUID.
struct InfClass {
    QString name;  // 1-32 letters, digits or '_' (it becomes part of instance ids)
    QString guid;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case
};

bool ReadInfClass(const InfDocument& inf, InfClass* result, QString* why);

// The driver an INF offers for one hardware id.
struct InfDriver {
    InfClass device_class;
    QString description;       // the models line's device description
    QString service;           // the associated AddService name; empty when none
    uint64_t driver_date = 0;  // DriverVer's date as a FILETIME; 0 when absent
    QString driver_version;    // DriverVer's version; empty when absent
};

// Finds `hardware_id` (without case) in the models sections the
// [Manufacturer] section names; false when the class is unreadable or no
// model matches.
bool MatchInfDriver(const InfDocument& inf, const QString& hardware_id, InfDriver* driver,
                    QString* why);

// "mm/dd/yyyy" as a FILETIME (100 ns units since 1601-01-01 UTC, at
// midnight); false for anything else or a day that does not exist.
bool DriverDateToFileTime(const QString& date, uint64_t* filetime);

}  // namespace devhost

/*
 * Keeps the device records in a map keyed by instance id and mirrors them to one JSON file per
 * root device in folder_. Each file holds the root's fields plus a "children" array of its
 * endpoints. Load rebuilds the map from those files, skipping any file or child that fails its
 * checks and noting why. Add, Remove and SetFriendlyName each work on a copy of the map. They
 * rewrite or delete the affected root's file, and only then replace the map, so a failed write
 * leaves memory as it was. Find and the edits look ids up exactly, while the duplicate checks
 * ignore case. With an empty folder nothing touches disk.
 */
#include "orvo-devhost/service/device_registry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <utility>

namespace devhost {
namespace {

constexpr char kSuffix[] = ".device";
// A root device's file lists its children under this key.
constexpr char kChildrenKey[] = "children";
// Record files are tiny; a larger one is damaged, not a record.
constexpr qint64 kMaxRecordFileSize = 64 * 1024;

// JSON numbers are doubles; 64-bit values travel as decimal strings.
QJsonObject ToJson(const DeviceRecord& r) {
    // Every field becomes a JSON string, which is the form FromJson insists on when reading it
    // back.
    QJsonObject o;
    o[QStringLiteral("instance_id")] = r.instance_id;
    o[QStringLiteral("class_guid")] = r.class_guid;
    o[QStringLiteral("class_name")] = r.class_name;
    o[QStringLiteral("hardware_id")] = r.hardware_id;
    o[QStringLiteral("service")] = r.service;
    o[QStringLiteral("friendly_name")] = r.friendly_name;
    o[QStringLiteral("config_flags")] = QString::number(r.config_flags);
    o[QStringLiteral("parent_id")] = r.parent_id;
    o[QStringLiteral("driver_date")] = QString::number(r.driver_date);
    o[QStringLiteral("driver_version")] = r.driver_version;
    return o;
}

bool FromJson(const QJsonObject& o, DeviceRecord* r) {
    // Fails on a missing key or a non-string value, so an absent field is never taken as empty.
    const auto text = [&o](const char* key, QString* out) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isString())
            return false;
        *out = v.toString();
        return true;
    };
    QString flags;
    QString date;
    if (!text("instance_id", &r->instance_id) || !text("class_guid", &r->class_guid) ||
        !text("class_name", &r->class_name) || !text("hardware_id", &r->hardware_id) ||
        !text("service", &r->service) || !text("friendly_name", &r->friendly_name) ||
        !text("config_flags", &flags) || !text("parent_id", &r->parent_id) ||
        !text("driver_date", &date) || !text("driver_version", &r->driver_version)) {
        return false;
    }
    bool flags_ok = false;
    bool date_ok = false;
    // toUInt fails on text that is not a number or does not fit in 32 bits, such as "4294967296".
    // An empty instance id is refused as well. Fields set before a failure stay set, so a false
    // result leaves a partly filled record.
    r->config_flags = flags.toUInt(&flags_ok);
    r->driver_date = date.toULongLong(&date_ok);
    return flags_ok && date_ok && !r->instance_id.isEmpty();
}

// Roots must be media or camera devices; endpoints are never roots.
bool IsKnownRootClass(const QString& guid) {
    return guid == QLatin1String(kMediaClassGuid) || guid == QLatin1String(kCameraClassGuid);
}

}  // namespace

DeviceRegistry::DeviceRegistry(QString folder) : folder_(std::move(folder)) {}

// Matches ROOT, a backslash, 1 to 32 ASCII letters, digits or underscores, a backslash and exactly
// four digits, for example ROOT\MEDIA\0003. The match is case-sensitive, and the pattern is
// compiled once.
bool DeviceRegistry::IsRootInstanceId(const QString& instance_id) {
    static const QRegularExpression pattern(
        QStringLiteral("^ROOT\\\\[A-Za-z0-9_]{1,32}\\\\[0-9]{4}$"));
    return pattern.match(instance_id).hasMatch();
}

// A linear scan, because the map's keys compare with case and this check does not.
bool DeviceRegistry::Contains(const QString& instance_id) const {
    // Instance ids are compared without case, as Windows does.
    for (const auto& entry : records_) {
        if (entry.first.compare(instance_id, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Clearing first means a reload keeps nothing that is not on disk. With no folder the registry
// stays empty.
void DeviceRegistry::Load(QStringList* problems) {
    records_.clear();
    if (folder_.isEmpty())
        return;
    const QDir dir(folder_);
    // Files are taken in name order, so when two files claim the same device, the earlier name
    // wins.
    const QStringList files =
        dir.entryList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        const auto skip = [problems, &name](const QString& why) {
            problems->append(name + QStringLiteral(": ") + why);
        };
        QFile file(dir.filePath(name));
        // The size is checked before parsing, and read takes at most 64 KiB.
        if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordFileSize) {
            skip(QStringLiteral("cannot be read"));
            continue;
        }
        const QJsonDocument json = QJsonDocument::fromJson(file.read(kMaxRecordFileSize));
        DeviceRecord root;
        if (!json.isObject() || !FromJson(json.object(), &root)) {
            skip(QStringLiteral("not a device record"));
            continue;
        }
        // Only root devices have files of their own; a child stored alone
        // (or one naming itself as parent) is not followed anywhere.
        if (!root.parent_id.isEmpty() || !IsRootInstanceId(root.instance_id)) {
            skip(QStringLiteral("not a root device: ") + root.instance_id);
            continue;
        }
        if (!IsKnownRootClass(root.class_guid)) {
            skip(QStringLiteral("unknown device class ") + root.class_guid);
            continue;
        }
        // The file's name must be the one FilePath derives from the record's own id, so
        // ROOT\MEDIA\0003 must sit in ROOT#MEDIA#0003.device. A record whose id maps to another
        // name is skipped.
        if (FilePath(root.instance_id) != file.fileName()) {
            skip(QStringLiteral("stored under another device's name"));
            continue;
        }
        if (Contains(root.instance_id)) {
            skip(QStringLiteral("duplicate of ") + root.instance_id);
            continue;
        }
        std::vector<DeviceRecord> children;
        const QJsonValue listed = json.object().value(QLatin1String(kChildrenKey));
        // A missing children key means no children; any other value that is not an array skips the
        // whole file.
        if (!listed.isUndefined() && !listed.isArray()) {
            skip(QStringLiteral("children are not a list"));
            continue;
        }
        // A bad child is left out, while the root and its other children still load.
        for (const QJsonValue& value : listed.toArray()) {
            DeviceRecord child;
            if (!value.isObject() || !FromJson(value.toObject(), &child)) {
                skip(QStringLiteral("a child that is not a device record"));
                continue;
            }
            // Children are audio endpoints of this very root, nothing else.
            if (child.parent_id != root.instance_id ||
                child.class_guid != QLatin1String(kAudioEndpointClassGuid) ||
                IsRootInstanceId(child.instance_id) ||
                child.instance_id.compare(root.instance_id, Qt::CaseInsensitive) == 0) {
                skip(QStringLiteral("child left out: ") + child.instance_id);
                continue;
            }
            // Checks against devices from earlier files and against children already kept from
            // this one.
            bool duplicate = Contains(child.instance_id);
            for (const DeviceRecord& other : children) {
                duplicate = duplicate ||
                            other.instance_id.compare(child.instance_id, Qt::CaseInsensitive) == 0;
            }
            if (duplicate) {
                skip(QStringLiteral("duplicate of ") + child.instance_id);
                continue;
            }
            children.push_back(std::move(child));
        }
        // The limit counts the root and all its kept children together; if they do not all fit,
        // none of them is added.
        if (records_.size() + 1 + children.size() > kMaxDevices) {
            skip(QStringLiteral("device limit reached"));
            continue;
        }
        for (DeviceRecord& child : children) {
            QString id = child.instance_id;
            records_.emplace(std::move(id), std::move(child));
        }
        QString id = root.instance_id;
        records_.emplace(std::move(id), std::move(root));
    }
}

// Exact-case lookup. The pointer goes into records_, and an edit that replaces the map makes it
// dangle.
const DeviceRecord* DeviceRegistry::Find(const QString& instance_id) const {
    const auto found = records_.find(instance_id);
    return found != records_.end() ? &found->second : nullptr;
}

// Tries prefix0000, prefix0001 and so on up to prefix9999, and returns the first id not taken in
// any case. Returns an empty string when all 10000 are taken.
QString DeviceRegistry::NextInstanceId(const QString& prefix) const {
    for (int n = 0; n <= 9999; ++n) {
        const QString id = prefix + QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
        if (!Contains(id))
            return id;
    }
    return QString();
}

// records is either a new root followed by its children, or children of an existing root; the
// first record decides which. An empty list succeeds and changes nothing.
bool DeviceRegistry::Add(const std::vector<DeviceRecord>& records, QString* why) {
    if (records.empty())
        return true;
    // The whole batch is checked against the limit before anything else.
    if (records_.size() + records.size() > kMaxDevices) {
        *why = QStringLiteral("device limit reached");
        return false;
    }
    const bool new_root = records.front().parent_id.isEmpty();
    const QString root_id = new_root ? records.front().instance_id : records.front().parent_id;
    // A new root needs a root-style id and a known class. For children, the named parent must
    // exist under that exact id and must itself be a root.
    if (new_root ? !IsRootInstanceId(root_id) || !IsKnownRootClass(records.front().class_guid)
                 : records_.count(root_id) == 0 || !records_.at(root_id).parent_id.isEmpty()) {
        *why = QStringLiteral("not a root device: ") + root_id;
        return false;
    }
    // Works on a copy, so a failed check or write leaves records_ untouched.
    std::map<QString, DeviceRecord> changed = records_;
    for (size_t i = 0; i < records.size(); ++i) {
        const DeviceRecord& record = records[i];
        const bool is_root = new_root && i == 0;
        // Each record after a new root, and each record of a children-only batch, must name
        // root_id as parent and must not look like a root id.
        if (!is_root && (record.parent_id != root_id || IsRootInstanceId(record.instance_id))) {
            *why = QStringLiteral("not a child of ") + root_id + QStringLiteral(": ") +
                   record.instance_id;
            return false;
        }
        // An empty id counts as taken. Scanning changed also catches duplicates within this batch,
        // because earlier records of the batch are already in it.
        bool taken = record.instance_id.isEmpty();
        for (const auto& entry : changed) {
            taken = taken || entry.first.compare(record.instance_id, Qt::CaseInsensitive) == 0;
        }
        if (taken) {
            *why = QStringLiteral("instance id in use: ") + record.instance_id;
            return false;
        }
        changed.emplace(record.instance_id, record);
    }
    // Two root ids may share a file name once unsafe characters are replaced.
    if (new_root) {
        for (const auto& entry : records_) {
            if (entry.second.parent_id.isEmpty() && FilePath(entry.first) == FilePath(root_id)) {
                *why = QStringLiteral("record file in use: ") + FilePath(root_id);
                return false;
            }
        }
    }
    // Only the root's file is written, and records_ changes only after that write succeeds.
    if (!WriteRoot(changed, root_id, why))
        return false;
    records_ = std::move(changed);
    return true;
}

// Removing a root takes its direct children with it; removing a child rewrites only its root's
// file. removed receives the children's ids first, then instance_id.
bool DeviceRegistry::Remove(const QString& instance_id, QStringList* removed, QString* why) {
    const auto found = records_.find(instance_id);
    if (found == records_.end()) {
        *why = QStringLiteral("no such device");
        return false;
    }
    const QString parent = found->second.parent_id;
    std::map<QString, DeviceRecord> changed = records_;
    QStringList ids;
    // Children are matched by exact parent_id.
    for (const auto& entry : records_) {
        if (entry.second.parent_id == instance_id)
            ids.append(entry.first);
    }
    ids.append(instance_id);
    for (const QString& id : ids)
        changed.erase(id);

    if (parent.isEmpty()) {
        // One file holds the device and its children: deleting it removes all.
        const QString path = FilePath(instance_id);
        // A file that is already gone is not an error.
        if (!folder_.isEmpty() && QFile::exists(path) && !QFile::remove(path)) {
            *why = QStringLiteral("cannot delete ") + path;
            return false;
        }
    } else if (!WriteRoot(changed, parent, why)) {
        return false;
    }
    records_ = std::move(changed);
    *removed += ids;
    return true;
}

// The new name is written to the root's file first and stored as given.
bool DeviceRegistry::SetFriendlyName(const QString& instance_id, const QString& name,
                                     QString* why) {
    const auto found = records_.find(instance_id);
    if (found == records_.end()) {
        *why = QStringLiteral("no such device");
        return false;
    }
    std::map<QString, DeviceRecord> changed = records_;
    DeviceRecord& record = changed.at(instance_id);
    record.friendly_name = name;
    const QString root_id = record.parent_id.isEmpty() ? instance_id : record.parent_id;
    if (!WriteRoot(changed, root_id, why))
        return false;
    records_ = std::move(changed);
    return true;
}

// For example, ROOT\MEDIA\0003 becomes <folder>/ROOT#MEDIA#0003.device. Non-ASCII letters and
// digits are replaced too.
QString DeviceRegistry::FilePath(const QString& root_id) const {
    // Instance ids hold '\'; anything but a few safe characters becomes '_'.
    QString name = root_id;
    for (QChar& c : name) {
        if (c == QLatin1Char('\\')) {
            c = QLatin1Char('#');
        } else if (!(c.isLetterOrNumber() && c.unicode() < 128) &&
                   QStringLiteral("#_-.{}").indexOf(c) < 0) {
            c = QLatin1Char('_');
        }
    }
    return QDir(folder_).filePath(name + QLatin1String(kSuffix));
}

// Writes the root and every record whose parent_id equals root_id exactly. They come from the
// given map, not from records_, so the file shows the pending state.
bool DeviceRegistry::WriteRoot(const std::map<QString, DeviceRecord>& records,
                               const QString& root_id, QString* why) const {
    // With no folder the registry lives in memory only, and every write succeeds.
    if (folder_.isEmpty())
        return true;
    const auto root = records.find(root_id);
    if (root == records.end()) {
        *why = QStringLiteral("no such device: ") + root_id;
        return false;
    }
    // The folder is created when the first write needs it.
    if (!QDir().mkpath(folder_)) {
        *why = QStringLiteral("cannot create ") + folder_;
        return false;
    }
    QJsonObject object = ToJson(root->second);
    QJsonArray children;
    for (const auto& entry : records) {
        if (entry.second.parent_id == root_id)
            children.append(ToJson(entry.second));
    }
    object[QLatin1String(kChildrenKey)] = children;
    // QSaveFile writes a temporary file and renames it over the old one, so a
    // crash leaves the old record or the new one, never a mix.
    QSaveFile file(FilePath(root_id));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson()) < 0 ||
        !file.commit()) {
        *why = QStringLiteral("cannot write ") + file.fileName() + QStringLiteral(": ") +
               file.errorString();
        return false;
    }
    return true;
}

}  // namespace devhost

#include "orvo-devhost/service/device_registry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <utility>

namespace devhost {
namespace {

constexpr char kSuffix[] = ".device";
// Record files are tiny; a larger one is damaged, not a record.
constexpr qint64 kMaxRecordFileSize = 64 * 1024;

// JSON numbers are doubles; 64-bit values travel as decimal strings.
QJsonObject ToJson(const DeviceRecord& r) {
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
    r->config_flags = flags.toUInt(&flags_ok);
    r->driver_date = date.toULongLong(&date_ok);
    return flags_ok && date_ok && !r->instance_id.isEmpty();
}

}  // namespace

DeviceRegistry::DeviceRegistry(QString folder) : folder_(std::move(folder)) {}

void DeviceRegistry::Load(QStringList* problems) {
    records_.clear();
    if (folder_.isEmpty())
        return;
    const QDir dir(folder_);
    const QStringList files =
        dir.entryList({QStringLiteral("*") + QLatin1String(kSuffix)}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordFileSize) {
            problems->append(name + QStringLiteral(": cannot be read"));
            continue;
        }
        DeviceRecord record;
        const QJsonDocument json = QJsonDocument::fromJson(file.read(kMaxRecordFileSize));
        if (!json.isObject() || !FromJson(json.object(), &record)) {
            problems->append(name + QStringLiteral(": not a device record"));
            continue;
        }
        if (records_.size() >= kMaxDevices || records_.count(record.instance_id) != 0 ||
            FilePath(record.instance_id) != file.fileName()) {
            problems->append(name + QStringLiteral(": left out"));
            continue;
        }
        records_.emplace(record.instance_id, std::move(record));
    }
}

const DeviceRecord* DeviceRegistry::Find(const QString& instance_id) const {
    const auto found = records_.find(instance_id);
    return found != records_.end() ? &found->second : nullptr;
}

QString DeviceRegistry::NextInstanceId(const QString& prefix) const {
    for (int n = 0; n <= 9999; ++n) {
        const QString id = prefix + QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
        bool taken = false;
        for (const auto& entry : records_) {
            // Instance ids are compared without case, as Windows does.
            if (entry.first.compare(id, Qt::CaseInsensitive) == 0) {
                taken = true;
                break;
            }
        }
        if (!taken)
            return id;
    }
    return QString();
}

bool DeviceRegistry::Add(const std::vector<DeviceRecord>& records, QString* why) {
    if (records_.size() + records.size() > kMaxDevices) {
        *why = QStringLiteral("device limit reached");
        return false;
    }
    for (const DeviceRecord& record : records) {
        if (record.instance_id.isEmpty() || records_.count(record.instance_id) != 0) {
            *why = QStringLiteral("instance id in use: ") + record.instance_id;
            return false;
        }
        // Two ids may share a file name once unsafe characters are replaced.
        for (const auto& entry : records_) {
            if (FilePath(entry.first) == FilePath(record.instance_id)) {
                *why = QStringLiteral("record file in use: ") + FilePath(record.instance_id);
                return false;
            }
        }
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (!Write(records[i], why)) {
            for (size_t j = 0; j < i; ++j)
                QFile::remove(FilePath(records[j].instance_id));
            return false;
        }
    }
    for (const DeviceRecord& record : records)
        records_.emplace(record.instance_id, record);
    return true;
}

bool DeviceRegistry::Remove(const QString& instance_id, QStringList* removed, QString* why) {
    if (records_.count(instance_id) == 0) {
        *why = QStringLiteral("no such device");
        return false;
    }
    QStringList ids;
    for (const auto& entry : records_) {
        if (entry.second.parent_id == instance_id)
            ids.append(entry.first);
    }
    ids.append(instance_id);  // the parent last: a failure leaves it findable
    for (const QString& id : ids) {
        const QString path = FilePath(id);
        if (!folder_.isEmpty() && QFile::exists(path) && !QFile::remove(path)) {
            *why = QStringLiteral("cannot delete ") + path;
            return false;
        }
        records_.erase(id);
        removed->append(id);
    }
    return true;
}

bool DeviceRegistry::SetFriendlyName(const QString& instance_id, const QString& name,
                                     QString* why) {
    const auto found = records_.find(instance_id);
    if (found == records_.end()) {
        *why = QStringLiteral("no such device");
        return false;
    }
    DeviceRecord changed = found->second;
    changed.friendly_name = name;
    if (!Write(changed, why))
        return false;
    found->second = std::move(changed);
    return true;
}

QString DeviceRegistry::FilePath(const QString& instance_id) const {
    // Instance ids hold '\'; anything but a few safe characters becomes '_'.
    QString name = instance_id;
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

bool DeviceRegistry::Write(const DeviceRecord& record, QString* why) const {
    if (folder_.isEmpty())
        return true;
    if (!QDir().mkpath(folder_)) {
        *why = QStringLiteral("cannot create ") + folder_;
        return false;
    }
    // A crash mid-write must not leave half a record behind.
    QSaveFile file(FilePath(record.instance_id));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(ToJson(record)).toJson()) < 0 || !file.commit()) {
        *why = QStringLiteral("cannot write ") + file.fileName() + QStringLiteral(": ") +
               file.errorString();
        return false;
    }
    return true;
}

}  // namespace devhost

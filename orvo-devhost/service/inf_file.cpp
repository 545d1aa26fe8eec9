/*
 * Reads an INF file on behalf of a client and extracts the driver it names for a hardware id.
 * LoadInfFile walks the path one folder at a time through descriptors, checks each folder and the
 * file against the client's permission bits, and reads at most kMaxInfFileSize bytes.
 * InfDocument::Parse decodes the bytes, collects lines per case-folded section, and resolves
 * %token% references from [Strings] only after every section is read. MatchInfDriver uses
 * ReadInfClass for the class, searches the [Manufacturer] model sections for the hardware id, and
 * takes the service and DriverVer from the matched install section and [Version].
 */
#include "orvo-devhost/service/inf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/unix_socket.h"

namespace devhost {
namespace {

// The values of the read and execute (search) bits within one rwx triplet of st_mode.
enum AccessBits : unsigned { kRead = 4, kSearch = 1 };

// The primary group and the supplementary groups both count.
bool InGroups(const ClientIdentity& client, gid_t gid) {
    return client.gid == gid ||
           std::find(client.groups.begin(), client.groups.end(), gid) != client.groups.end();
}

// The permission bits decide, as they would for the client's own open().
bool ClientMay(const struct stat& info, const ClientIdentity& client, unsigned want) {
    // A root client passes every check.
    if (client.uid == 0)
        return true;
    // Exactly one triplet applies, and the owner gets only the owner bits even where the others'
    // bits grant more. Example: for mode 0640 with group 100, a client with another uid in group
    // 100 gets (0640 >> 3) & 7 = 4, so kRead passes and kSearch fails.
    unsigned bits = info.st_mode & 7u;
    if (info.st_uid == client.uid) {
        bits = (info.st_mode >> 6) & 7u;
    } else if (InGroups(client, info.st_gid)) {
        bits = (info.st_mode >> 3) & 7u;
    }
    return (bits & want) == want;
}

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// Section names and keys are compared without case.
QString Fold(const QString& s) {
    return s.toLower();
}

// Drops a ';' comment that is not inside quotes.
QString StripComment(const QString& line) {
    // Each '"' toggles quoting, so in `Desc = "a;b" ; note` only "; note" is dropped.
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == QLatin1Char('"'))
            quoted = !quoted;
        if (line[i] == QLatin1Char(';') && !quoted)
            return line.left(i);
    }
    return line;
}

// Splits at every `separator` outside quotes (at most `max_parts` parts, the
// last one taking the rest).
QStringList SplitOutsideQuotes(const QString& text, QChar separator, int max_parts) {
    QStringList parts;
    bool quoted = false;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('"'))
            quoted = !quoted;
        // With max_parts 2, "a=b=c" gives "a" and "b=c"; 0 or less means no limit. A separator
        // inside quotes never splits, and the quotes stay for Unquote.
        if (text[i] == separator && !quoted && (max_parts <= 0 || parts.size() + 1 < max_parts)) {
            parts.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    parts.append(text.mid(start));
    return parts;
}

// Removes the quoting of one field: "" inside quotes is one quote character.
QString Unquote(const QString& field) {
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field[i];
        if (c != QLatin1Char('"')) {
            out.append(c);
        } else if (quoted && i + 1 < field.size() && field[i + 1] == QLatin1Char('"')) {
            out.append(c);
            ++i;
        } else {
            quoted = !quoted;
        }
    }
    return out;
}

// Replaces %token% by its [Strings] value; %% is one '%'; an unknown token stays.
QString ReplaceTokens(const QString& text, const std::map<QString, QString>& strings) {
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] != QLatin1Char('%')) {
            out.append(text[i++]);
            continue;
        }
        // A '%' with no closing '%' copies the rest unchanged.
        const qsizetype end = text.indexOf(QLatin1Char('%'), i + 1);
        if (end < 0) {
            out.append(text.mid(i));
            break;
        }
        const QString token = text.mid(i + 1, end - i - 1);
        // Example: with strings holding "mfg" → "X", "%Mfg% 100%%" gives "X 100%", while "%Other%"
        // with no such string stays as written. Lookup is case-folded, like the keys Parse stores.
        if (token.isEmpty()) {
            out.append(QLatin1Char('%'));
        } else {
            const auto found = strings.find(Fold(token));
            out.append(found != strings.end() ? found->second : text.mid(i, end - i + 1));
        }
        i = end + 1;
    }
    return out;
}

QString DecodeText(const QByteArray& content) {
    // A UTF-16 little-endian byte order mark: the pairs after it are read low byte first, and an
    // odd trailing byte is dropped. Anything else is UTF-8, with its byte order mark removed when
    // present.
    if (content.size() >= 2 && static_cast<uint8_t>(content[0]) == 0xFF &&
        static_cast<uint8_t>(content[1]) == 0xFE) {
        std::u16string units;
        units.reserve(static_cast<size_t>(content.size() / 2));
        for (qsizetype i = 2; i + 1 < content.size(); i += 2) {
            units.push_back(static_cast<char16_t>(static_cast<uint8_t>(content[i]) |
                                                  (static_cast<uint8_t>(content[i + 1]) << 8)));
        }
        return QString::fromStdU16String(units);
    }
    if (content.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(content.mid(3));
    return QString::fromUtf8(content);
}

bool IsValidClassName(const QString& name) {
    // 1 to 32 letters, digits or '_', the same class shape the registry allows in root instance
    // ids.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_]{1,32}$"));
    return pattern.match(name).hasMatch();
}

bool IsValidGuid(const QString& guid) {
    // A braced GUID of hex digits in 8-4-4-4-12 groups, in either case; ReadInfClass lowers it
    // afterwards.
    static const QRegularExpression pattern(QStringLiteral(
        "^\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}$"));
    return pattern.match(guid).hasMatch();
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day falls at the end of a year; an era is a
    // 400-year cycle of 146097 days, and 719468 moves the origin to 1970-01-01. Example: 1970, 1,
    // 1 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) {
    // 1900 is not a leap year; 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

bool LoadInfFile(const QString& path, const ClientIdentity& client, QByteArray* content,
                 QString* why) {
    // QFile::encodeName gives the bytes the kernel sees. Only absolute paths are taken, so nothing
    // depends on the service's working folder.
    const QByteArray local = QFile::encodeName(path);
    if (!local.startsWith('/')) {
        *why = QStringLiteral("not an absolute path");
        return false;
    }
    QList<QByteArray> components = local.split('/');
    // Empty parts from doubled or trailing slashes are dropped, so "/a//b.inf" gives "a" and
    // "b.inf". A path of only slashes leaves nothing and is refused.
    components.removeAll(QByteArray());
    if (components.isEmpty()) {
        *why = QStringLiteral("not a file");
        return false;
    }

    // Walk folder by folder from descriptors, so what is checked is what is
    // used; folders may be symlinks, the file itself may not.
    platform::UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    // Each pass checks the folder held in `folder` for search permission before going further,
    // starting with "/". Example: for "/a/b.inf" the loop checks "/" and opens "a", then checks
    // "a" and stops with `folder` holding "a".
    for (qsizetype i = 0;; ++i) {
        // A failed open or openat leaves `folder` invalid, and that is caught here on the next
        // pass.
        if (!folder.valid() || ::fstat(folder.get(), &info) != 0) {
            *why = ErrnoText(errno);
            return false;
        }
        if (!ClientMay(info, client, kSearch)) {
            *why = QStringLiteral("a folder on the path is closed to the client");
            return false;
        }
        if (i + 1 == components.size())
            break;
        // Without O_NOFOLLOW a symlinked folder is followed, and the folder it leads to is the one
        // checked next.
        folder = platform::UniqueFd(
            ::openat(folder.get(), components[i].constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }

    // O_PATH looks without opening: a FIFO does not block and a device node
    // is never opened, whatever opening it would do.
    const platform::UniqueFd node(
        ::openat(folder.get(), components.last().constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.valid() || ::fstat(node.get(), &info) != 0) {
        *why = ErrnoText(errno);
        return false;
    }
    // With O_PATH and O_NOFOLLOW a final symlink is opened as the link itself, so it shows up here
    // and is refused.
    if (!S_ISREG(info.st_mode)) {
        *why = S_ISLNK(info.st_mode) ? QStringLiteral("a symbolic link")
                                     : QStringLiteral("not a regular file");
        return false;
    }
    if (!ClientMay(info, client, kRead)) {
        *why = QStringLiteral("the client may not read it");
        return false;
    }
    // This first size check comes from fstat; the read below catches a file that grew after it.
    if (static_cast<uint64_t>(info.st_size) > kMaxInfFileSize) {
        *why = QStringLiteral("too large for an INF file");
        return false;
    }

    // Reopening the looked-at node itself cannot land on anything else.
    const std::string reopen = "/proc/self/fd/" + std::to_string(node.get());
    const platform::UniqueFd file(::open(reopen.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        *why = ErrnoText(errno);
        return false;
    }
    // One byte more than allowed: a file that grew past the limit shows it.
    const size_t capacity = kMaxInfFileSize + 1;
    QByteArray bytes(static_cast<qsizetype>(capacity), '\0');
    size_t total = 0;
    // read can return fewer bytes than asked, so the loop runs until end of file or capacity, and
    // EINTR retries.
    while (total < capacity) {
        const ssize_t n = ::read(file.get(), bytes.data() + total, capacity - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = ErrnoText(errno);
            return false;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
    }
    if (total > kMaxInfFileSize) {  // it grew while being read
        *why = QStringLiteral("too large for an INF file");
        return false;
    }
    // The bytes past total are the zero fill from construction and are dropped.
    bytes.truncate(static_cast<qsizetype>(total));
    *content = std::move(bytes);
    return true;
}

InfDocument InfDocument::Parse(const QByteArray& content) {
    const QString text = DecodeText(content);
    // First the raw lines per section; tokens need [Strings], which may come last.
    struct RawLine {
        QString key;
        QStringList fields;
        bool has_key = false;
    };
    std::map<QString, std::vector<RawLine>> raw;
    std::vector<RawLine>* current = nullptr;
    // Lines are split at '\n'; trimmed() also removes the '\r' of CRLF files.
    for (const QString& physical : text.split(QLatin1Char('\n'))) {
        const QString line = StripComment(physical).trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const qsizetype end = line.indexOf(QLatin1Char(']'));
            // "[Name]" folds to "name", and a section seen twice appends to the same list. A '['
            // with no ']' sets current to null, so its lines are skipped up to the next header,
            // like lines before the first header.
            current = end > 0 ? &raw[Fold(line.mid(1, end - 1).trimmed())] : nullptr;
            continue;
        }
        if (current == nullptr)
            continue;
        RawLine entry;
        // Only the first '=' outside quotes separates key and value. A line without one has no
        // key, and its whole text becomes fields.
        const QStringList halves = SplitOutsideQuotes(line, QLatin1Char('='), 2);
        QString value = line;
        if (halves.size() == 2) {
            entry.has_key = true;
            entry.key = halves[0].trimmed();
            value = halves[1];
        }
        // Example: `Desc = Install, HW1, "x,y"` gives key "Desc" and the fields Install, HW1 and
        // "x,y" with its quotes still on.
        for (const QString& field : SplitOutsideQuotes(value, QLatin1Char(','), 0)) {
            entry.fields.append(field.trimmed());
        }
        current->push_back(std::move(entry));
    }

    std::map<QString, QString> strings;
    const auto found = raw.find(QStringLiteral("strings"));
    if (found != raw.end()) {
        for (const RawLine& line : found->second) {
            if (line.has_key && !line.fields.isEmpty()) {
                // The fields are joined back with ',' so a string value keeps its commas, and a
                // later duplicate key replaces an earlier one. Values are stored unquoted and are
                // not token-replaced themselves.
                strings[Fold(Unquote(line.key))] = Unquote(line.fields.join(QLatin1Char(',')));
            }
        }
    }

    InfDocument document;
    for (auto& [name, lines] : raw) {
        std::vector<InfLine>& out = document.sections_[name];
        for (const RawLine& line : lines) {
            InfLine entry;
            // Unquoting comes before replacement, so tokens inside quotes are replaced too; lines
            // without '=' get an empty key.
            entry.key = ReplaceTokens(Unquote(line.key), strings);
            for (const QString& field : line.fields) {
                entry.fields.append(ReplaceTokens(Unquote(field), strings));
            }
            out.push_back(std::move(entry));
        }
    }
    return document;
}

const std::vector<InfLine>* InfDocument::Section(const QString& name) const {
    // Folded the same way as the names Parse stored, so "Version" finds [version].
    const auto found = sections_.find(Fold(name));
    return found != sections_.end() ? &found->second : nullptr;
}

QString InfDocument::Value(const QString& section, const QString& key) const {
    const std::vector<InfLine>* lines = Section(section);
    if (lines == nullptr)
        return QString();
    for (const InfLine& line : *lines) {
        // The first line with that key and at least one field wins, and its later fields are
        // ignored.
        if (line.key.compare(key, Qt::CaseInsensitive) == 0 && !line.fields.isEmpty()) {
            return line.fields.first();
        }
    }
    return QString();
}

bool ReadInfClass(const InfDocument& inf, InfClass* result, QString* why) {
    const QString name = inf.Value(QStringLiteral("Version"), QStringLiteral("Class"));
    const QString guid = inf.Value(QStringLiteral("Version"), QStringLiteral("ClassGuid"));
    if (!IsValidClassName(name)) {
        *why = QStringLiteral("no usable Class in [Version]");
        return false;
    }
    if (!IsValidGuid(guid)) {
        *why = QStringLiteral("no usable ClassGuid in [Version]");
        return false;
    }
    result->name = name;
    // Lower-cased so it compares equal to the lower-case class GUID constants.
    result->guid = guid.toLower();
    return true;
}

bool DriverDateToFileTime(const QString& date, uint64_t* filetime) {
    // Month and day take one or two digits; the year takes exactly four.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,2})/(\\d{1,2})/(\\d{4})$"));
    const QRegularExpressionMatch match = pattern.match(date);
    if (!match.hasMatch())
        return false;
    const int month = match.captured(1).toInt();
    const int day = match.captured(2).toInt();
    const int year = match.captured(3).toInt();
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Refusing years before 1601, where FILETIME starts, keeps the day count non-negative before
    // it is cast to unsigned.
    if (year < 1601 || month < 1 || month > 12 || day < 1)
        return false;
    // Example: 2/29 is accepted in 2000 but refused in 1900.
    const int days_in_month = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
    if (day > days_in_month)
        return false;
    // 1601-01-01 is 134774 days before 1970-01-01; a day is 864e9 units of 100 ns.
    constexpr int64_t kDaysFrom1601To1970 = 134774;
    constexpr uint64_t kFileTimePerDay = 864000000000ull;
    // Example: 1/1/1970 gives 0 + 134774 days, and 134774 × 864000000000 = 116444736000000000. On
    // any refusal *filetime is left unchanged.
    const int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
        kDaysFrom1601To1970;
    *filetime = static_cast<uint64_t>(days) * kFileTimePerDay;
    return true;
}

bool MatchInfDriver(const InfDocument& inf, const QString& hardware_id, InfDriver* driver,
                    QString* why) {
    if (!ReadInfClass(inf, &driver->device_class, why))
        return false;
    if (hardware_id.isEmpty()) {
        *why = QStringLiteral("empty hardware id");
        return false;
    }

    QString install_section;
    // Manufacturers are tried in file order, and the first match in any of them ends the search.
    const std::vector<InfLine>* manufacturers = inf.Section(QStringLiteral("Manufacturer"));
    for (size_t m = 0;
         manufacturers != nullptr && m < manufacturers->size() && install_section.isEmpty(); ++m) {
        const InfLine& manufacturer = (*manufacturers)[m];
        if (manufacturer.fields.isEmpty() || manufacturer.fields[0].isEmpty())
            continue;
        QStringList models;  // decorated sections first, as Windows prefers them
        // Example: `%Mfg% = Models, NTamd64` tries [Models.NTamd64] first, then [Models].
        for (qsizetype d = 1; d < manufacturer.fields.size(); ++d) {
            if (!manufacturer.fields[d].isEmpty()) {
                models.append(manufacturer.fields[0] + QLatin1Char('.') + manufacturer.fields[d]);
            }
        }
        models.append(manufacturer.fields[0]);
        for (const QString& section : models) {
            const std::vector<InfLine>* lines = inf.Section(section);
            for (size_t l = 0; lines != nullptr && l < lines->size(); ++l) {
                const InfLine& model = (*lines)[l];
                // Field 0 of a model line is its install section; each later field is an id,
                // compared with hardware_id without case.
                for (qsizetype f = 1; f < model.fields.size(); ++f) {
                    if (model.fields[f].compare(hardware_id, Qt::CaseInsensitive) == 0) {
                        install_section = model.fields[0];
                        driver->description = model.key;
                        break;
                    }
                }
                if (!install_section.isEmpty())
                    break;
            }
            if (!install_section.isEmpty())
                break;
        }
    }
    if (install_section.isEmpty()) {
        *why = QStringLiteral("no model for hardware id ") + hardware_id;
        return false;
    }

    driver->service.clear();
    constexpr uint32_t kAssociatedService = 0x2;  // SPSVCINST_ASSOCSERVICE
    // Only the first of these Services sections that exists is used. When it holds no usable
    // AddService line, the service stays empty.
    for (const char* decoration : {".NTamd64", ".NT", ""}) {
        const std::vector<InfLine>* lines =
            inf.Section(install_section + QLatin1String(decoration) + QStringLiteral(".Services"));
        if (lines == nullptr)
            continue;
        QString first;
        for (const InfLine& line : *lines) {
            if (line.key.compare(QStringLiteral("AddService"), Qt::CaseInsensitive) != 0 ||
                line.fields.isEmpty() || line.fields[0].isEmpty()) {
                continue;
            }
            if (first.isEmpty())
                first = line.fields[0];
            bool ok = false;
            // Base 0 reads "0x2" as hex and "2" as decimal. A line without flags, or with
            // unreadable ones, is only a fallback candidate.
            const uint32_t flags = line.fields.size() > 1 ? line.fields[1].toUInt(&ok, 0) : 0u;
            if (ok && (flags & kAssociatedService) != 0) {
                driver->service = line.fields[0];
                break;
            }
        }
        // Without an associated service, the first AddService name is taken.
        if (driver->service.isEmpty())
            driver->service = first;
        break;
    }

    // Reset first because DriverDateToFileTime writes nothing on failure: a missing or unparsable
    // DriverVer leaves 0 and an empty version.
    driver->driver_date = 0;
    driver->driver_version.clear();
    const std::vector<InfLine>* version = inf.Section(QStringLiteral("Version"));
    for (size_t i = 0; version != nullptr && i < version->size(); ++i) {
        const InfLine& line = (*version)[i];
        if (line.key.compare(QStringLiteral("DriverVer"), Qt::CaseInsensitive) != 0)
            continue;
        if (!line.fields.isEmpty())
            DriverDateToFileTime(line.fields[0], &driver->driver_date);
        if (line.fields.size() > 1)
            driver->driver_version = line.fields[1];
        break;
    }
    return true;
}

}  // namespace devhost

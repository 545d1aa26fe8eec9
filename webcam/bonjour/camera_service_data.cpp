/*
 * Turns what DNS-SD discovery delivers about one camera instance into the record classes declared
 * alongside. TxtRecordToMap unpacks raw TXT bytes into a key/value map, SrvRecordPort pulls the
 * port from SRV data, and each class's UpdateTxtRecord reads that map into fields.
 * QOrvoServiceData reads one boolean key per activity flag, while both QHubServiceData subclasses
 * share Apply, which takes the flags as one integer and differs only in key names. Every update
 * works on a copy and assigns it back only after the name check passes, so a thrown rejection
 * leaves the record untouched, and activityText, busyMessage and isStreamingActive then derive
 * display state from activity_flags_.
 */
#include "webcam/bonjour/camera_service_data.h"

#include <stdexcept>

#include "platform/dnssd.h"
#include "webcam/base/log/app_log.h"

namespace bonjour {
namespace {

// The TXT map's value for a key, empty when absent.
QString Value(const TxtMap& txt, const char* key) {
    // QMap::value gives an empty QString for a missing key, so callers test isEmpty() and treat an
    // absent key and an empty value alike.
    return txt.value(QLatin1String(key));
}

// Decimal numbers; anything that does not parse (or overflows) is 0.
uint32_t ToU32(const QString& text) {
    bool ok = false;
    const uint32_t value = text.toUInt(&ok);
    return ok ? value : 0;
}

int32_t ToI32(const QString& text) {
    bool ok = false;
    const int32_t value = text.toInt(&ok);
    return ok ? value : 0;
}

int64_t ToI64(const QString& text) {
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    return ok ? value : 0;
}

// Only the exact lower-case text "true" counts; "True", "1" or an absent key all give false.
bool IsTrue(const TxtMap& txt, const char* key) {
    return Value(txt, key) == QLatin1String("true");
}

// Logs the text at level 2 before throwing it, so every rejection also reaches the application
// log; callers rely on it never returning.
[[noreturn]] void Reject(const QString& text) {
    applog::Log(text, 2);
    throw std::runtime_error(text.toStdString());
}

}  // namespace

// Starts from "Ready" and overwrites the text for each set flag in table order, which is not bit
// order, so the last match wins: Recording|Streaming gives "Streaming", Recording|SrtMode gives
// "SRT Mode".
QString QCameraServiceData::activityText() const {
    // Later checks win: SRT Mode over all others, Recording under all.
    static const struct {
        uint32_t flag;
        const char* text;
    } kOrder[] = {
        {kActivityRecording, "Recording"},
        {kActivityStreaming, "Streaming"},
        {kActivityStudioMode, "Studio Mode"},
        {kActivityNdiMode, "NDI Mode"},
        {kActivityWiredWebcam, "Wired Webcam Mode"},
        {kActivityWirelessWebcam, "Wireless Webcam"},
        {kActivityMulticam, "Muticam"},
        {kActivitySrtMode, "SRT Mode"},
    };
    QString text = QStringLiteral("Ready");
    for (const auto& entry : kOrder) {
        if (activity_flags_ & entry.flag)
            text = QLatin1String(entry.text);
    }
    return text;
}

// Streaming and Studio Mode both count as an active stream, but the NDI flag vetoes it: Streaming
// alone is true, Streaming|NdiMode is false.
bool QCameraServiceData::isStreamingActive() const {
    return (activity_flags_ & (kActivityStreaming | kActivityStudioMode)) != 0 &&
           (activity_flags_ & kActivityNdiMode) == 0;
}

// The four session flags and SRT only fill the two placeholders, a later check overwriting an
// earlier one, while the wired, wireless and multicam flags return a fixed sentence at once; with
// WiredWebcam and SrtMode both set the wired sentence wins because the SRT check is never reached.
QString QCameraServiceData::busyMessage() const {
    QString mode;
    QString session;
    if (activity_flags_ & kActivityRecording) {
        mode = QStringLiteral("Recording");
        session = QStringLiteral("Recording");
    }
    if (activity_flags_ & kActivityStreaming) {
        mode = QStringLiteral("Streaming");
        session = QStringLiteral("Streaming");
    }
    if (activity_flags_ & kActivityStudioMode) {
        mode = QStringLiteral("Studio Mode");
        session = QStringLiteral("Studio Mode session");
    }
    if (activity_flags_ & kActivityNdiMode) {
        mode = QStringLiteral("NDI Mode");
        session = QStringLiteral("NDI session");
    }
    if (activity_flags_ & kActivityWiredWebcam)
        return QStringLiteral(
            "This Orvo is currently in Wired Webcam Mode.  Would you like to switch to Wireless?");
    if (activity_flags_ & kActivityWirelessWebcam)
        return QStringLiteral(
            "Connecting to the Orvo Webcam App will interrupt another active Webcam session");
    if (activity_flags_ & kActivityMulticam)
        return QStringLiteral(
            "Connecting to the Orvo Webcam App will interrupt the Orvo Didevive connection");
    if (activity_flags_ & kActivitySrtMode) {
        mode = QStringLiteral("SRT Mode");
        session = QStringLiteral("SRT session");
    }
    return QStringLiteral("%1 is ON,  starting Wireless Webcam will interrupt the current %2.")
        .arg(mode, session);
}

QString QCameraServiceData::description() const {
    // Each arg() fills the lowest remaining placeholders: the three-string call takes %1..%3, the
    // port then fills %4 and the local address %5.
    QString text = QStringLiteral("%1 \n hostname: %2\n ip:%3 port: %4 ( local ip %5 )")
                       .arg(service_name_, host_target_, camera_address_.toString())
                       .arg(port_)
                       .arg(local_address_.toString());
    text += QStringLiteral("\nTXT:\n ");
    // QMap iterates in sorted key order, so the TXT lines come out alphabetically whatever order
    // the record had.
    for (auto it = txt_.cbegin(); it != txt_.cend(); ++it)
        text += it.key() + QLatin1Char(':') + it.value() + QLatin1Char('\n');
    text += QLatin1Char('\n');
    return text;
}

void QOrvoServiceData::UpdateTxtRecord(const TxtMap& txt) {
    // Worked on a copy: a rejected record leaves every value as it was.
    QOrvoServiceData next(*this);
    next.txt_ = txt;
    // Flags, protocol markers, HEVC and firmware are reset so a key dropped from the new record
    // clears them; battery, serial and model index are not reset and keep their last values when
    // their keys are absent.
    next.activity_flags_ = 0;
    next.protocol_too_old_ = false;
    next.protocol_too_new_ = false;
    next.hevc_capable_ = false;
    next.fw_major_ = next.fw_minor_ = next.fw_patch_ = 0;

    const QString firmware = Value(txt, "fw_version");
    const qsizetype first = firmware.indexOf(QLatin1Char('.'));
    // With "3.1.7" the first dot at index 1 gives major 3 and the rest "1.7" gives minor 1 and
    // patch 7; "3.1" sets only the major since the second dot is missing, and text without a dot
    // leaves all three at 0.
    if (!firmware.isEmpty() && first >= 0) {
        next.fw_major_ = ToU32(firmware.left(first));
        const QString rest = firmware.mid(first + 1);
        const qsizetype second = rest.indexOf(QLatin1Char('.'));
        if (second >= 0) {
            next.fw_minor_ = ToU32(rest.left(second));
            next.fw_patch_ = ToU32(rest.mid(second + 1));
        }
    }

    const QString features = Value(txt, "features");
    // Bit 10 of the decimal feature mask: "1024" or "1536" set it, "1023" does not.
    if (!features.isEmpty())
        next.hevc_capable_ = ((ToI64(features) >> 10) & 1) != 0;

    const QString protocol = Value(txt, "webcam_protocol_version");
    // An absent or unparsable version reads as 0 and so counts as too old; only exactly 2 clears
    // both markers.
    const int64_t protocol_version = protocol.isEmpty() ? 0 : ToI64(protocol);
    next.protocol_too_old_ = protocol_version < 2;
    next.protocol_too_new_ = protocol_version > 2;

    if (IsTrue(txt, "recording"))
        next.activity_flags_ |= kActivityRecording;
    if (IsTrue(txt, "streaming"))
        next.activity_flags_ |= kActivityStreaming;
    if (IsTrue(txt, "ndi_mode"))
        next.activity_flags_ |= kActivityNdiMode;
    // Unlike the other activity keys this one is numeric and must exceed 1: "2" sets the flag, "1"
    // does not, and "true" parses as 0.
    if (ToI64(Value(txt, "studio_mode")) > 1)
        next.activity_flags_ |= kActivityStudioMode;
    if (IsTrue(txt, "wireless_webcam_mode"))
        next.activity_flags_ |= kActivityWirelessWebcam;
    if (IsTrue(txt, "uvc_mode"))
        next.activity_flags_ |= kActivityWiredWebcam;
    if (IsTrue(txt, "didevive_mode"))
        next.activity_flags_ |= kActivityMulticam;
    if (IsTrue(txt, "srt_mode"))
        next.activity_flags_ |= kActivitySrtMode;

    const QString charge = Value(txt, "camera_charge");
    if (!charge.isEmpty())
        next.battery_ = ToI32(charge);

    const QString serial = Value(txt, "serial_number");
    if (!serial.isEmpty()) {
        next.serial_ = serial;
        // Characters 2..4 of the serial pick the model index: "AB0041234" gives code "004" and
        // index 2; an unlisted code or a shorter serial keeps the previous index.
        if (serial.size() >= 5) {
            const QString code = serial.mid(2, 3);
            if (code == QLatin1String("001"))
                next.model_index_ = 0;
            else if (code == QLatin1String("002"))
                next.model_index_ = 1;
            else if (code == QLatin1String("004"))
                next.model_index_ = 2;
            else if (code == QLatin1String("200"))
                next.model_index_ = 3;
        }
    }

    next.password_protected_ = IsTrue(txt, "password_protected");

    const QString name = Value(txt, "camera_name");
    // The name check comes after every field of the copy is set; Reject throws before the copy is
    // assigned back, so *this stays unchanged.
    if (name.isEmpty()) {
        Reject(QStringLiteral("QOrvoServiceData::UpdateTxtRecord: 'camera_name' is empty, "
                              "serial=%1, name=%2")
                   .arg(next.serial_, service_name_));
    }
    next.display_name_ = name;
    *this = next;
}

// The activity arrives as one decimal bitmask using the same flag bits, so "3" sets Recording and
// Streaming. Fields are written straight into this object, and identifier and battery keep earlier
// values when their keys are absent.
void QHubServiceData::Apply(const TxtMap& txt, const Keys& keys, const QString& missing_name_text) {
    txt_ = txt;
    activity_flags_ = 0;
    hevc_capable_ = false;
    os_ = QStringLiteral("undefined");

    const QString activity = Value(txt, "activity");
    if (!activity.isEmpty())
        activity_flags_ = ToU32(activity);
    const QString id = Value(txt, keys.id);
    if (!id.isEmpty())
        identifier_ = id;
    // Every hub kind gets model index 4 whatever its record says.
    model_index_ = 4;
    const QString os = Value(txt, keys.os);
    if (!os.isEmpty())
        os_ = os;
    const QString battery = Value(txt, keys.battery);
    if (!battery.isEmpty())
        battery_ = ToI32(battery);
    const QString enc_type = Value(txt, "enc_type");
    // Bit 1 of enc_type marks HEVC: "2" or "3" set it, "1" does not.
    if (!enc_type.isEmpty())
        hevc_capable_ = (ToU32(enc_type) & 2u) != 0;
    password_protected_ = IsTrue(txt, "password_protected");

    const QString name = Value(txt, keys.name);
    // missing_name_text carries one %1 filled with the service name; the throw comes after the
    // fields above are already overwritten, which is why both callers apply it to a copy.
    if (name.isEmpty())
        Reject(missing_name_text.arg(service_name_));
    display_name_ = name;
}

void QDideviveServiceData::UpdateTxtRecord(const TxtMap& txt) {
    // Worked on a copy: a rejected record leaves every value as it was.
    QDideviveServiceData next(*this);
    next.Apply(
        txt, Keys{"didevive_id", "didevive_os", "camera_charge", "didevive_name"},
        QStringLiteral("QDideviveServiceData::UpdateTxtRecord: 'didevive_name' is empty name=%1"));
    *this = next;
}

void QCorvinServiceData::UpdateTxtRecord(const TxtMap& txt) {
    // Same copy-then-assign pattern as QDideviveServiceData, so a missing broadcaster_name leaves
    // the record unchanged.
    QCorvinServiceData next(*this);
    next.Apply(
        txt, Keys{"broadcaster_id", "broadcaster_os", "battery_level", "broadcaster_name"},
        QStringLiteral("QCorvinServiceData::UpdateTxtRecord: 'broadcaster_name' is empty name=%1"));
    *this = next;
}

// Kind numbers match each class's kind(); any other kind yields an empty shared pointer.
QCameraService CreateServiceData(int kind) {
    switch (kind) {
        case 0:
            return QCameraService(new QOrvoServiceData());
        case 1:
            return QCameraService(new QDideviveServiceData());
        case 2:
            return QCameraService(new QCorvinServiceData());
        default:
            return QCameraService();
    }
}

// Uses the same kind numbers as CreateServiceData, so a browse for ServiceTypeOfKind(k) pairs with
// a record from CreateServiceData(k).
QString ServiceTypeOfKind(int kind) {
    switch (kind) {
        case 0:
            return QStringLiteral("_cw-cameraman._tcp");
        case 1:
            return QStringLiteral("_orvo-didevive._tcp");
        case 2:
            return QStringLiteral("_tavi-cameraman._tcp");
        default:
            return QString();
    }
}

void RegisterCameraServiceMetaType() {
    // Registering by name lets QCameraService travel through queued signal connections.
    qRegisterMetaType<QCameraService>("QCameraService");
}

TxtMap TxtRecordToMap(uint16_t length, const void* data) {
    TxtMap map;
    const uint16_t count = TXTRecordGetCount(length, data);
    for (uint16_t i = 0; i < count; ++i) {
        // A TXT item is at most 255 bytes, so 256 bytes hold any key plus its terminator.
        char key[256] = {};
        uint8_t value_length = 0;
        const void* value = nullptr;
        if (TXTRecordGetItemAtIndex(length, data, i, sizeof key, key, &value_length, &value) !=
            kDNSServiceErr_NoError)
            continue;
        const QString name = QString::fromUtf8(key);
        // RFC 6763: of a key given twice only the first counts; an item
        // without a key is ignored.
        if (name.isEmpty() || map.contains(name))
            continue;
        // A null value pointer means the item had no "=", mapped to an empty text; the value is
        // read by its length because it carries no terminator.
        map.insert(name, value ? QString::fromUtf8(static_cast<const char*>(value), value_length)
                               : QString());
    }
    return map;
}

std::optional<uint16_t> SrvRecordPort(uint16_t length, const void* data) {
    // SRV data: priority (2) | weight (2) | port (2, big-endian) | target
    if (!data || length < 6)
        return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Bytes 0x1F and 0x90 at offsets 4 and 5 give 0x1F90, port 8080.
    return static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
}

}  // namespace bonjour

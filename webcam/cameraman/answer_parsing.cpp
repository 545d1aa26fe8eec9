/*
 * Reads fields out of parsed JSON answers and notifications from the camera, each function taking
 * the document's root value and filling a result struct or optional. Find is the single lookup
 * every reader goes through; it yields null both for a missing member and when the value is not an
 * object, so each reader tests one pointer before checking the type. Readers return false or
 * nullopt on the first missing or wrongly typed required member, and output fields written before
 * that point stay written. JudgeCommandAnswer turns a command reply into success or a numbered
 * error, taking its fallback text from ErrorText.
 */
#include "webcam/cameraman/answer_parsing.h"

#include <QDebug>

#include <limits>

#include "webcam/cameraman/camera_errors.h"

namespace cameraman {
namespace {

const rapidjson::Value* Find(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject())
        return nullptr;
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

QString ToQString(const rapidjson::Value& value) {
    // Builds from pointer and length rather than a terminated string, so a JSON string holding a
    // NUL keeps its full length.
    return QString::fromUtf8(value.GetString(), static_cast<qsizetype>(value.GetStringLength()));
}

bool ReadString(const rapidjson::Value& object, const char* name, QString& out) {
    const rapidjson::Value* value = Find(object, name);
    if (value == nullptr || !value->IsString())
        return false;
    out = ToQString(*value);
    return true;
}

// Rejects rather than truncates: 70000 fails instead of becoming 4464, and a negative number fails
// IsUint.
bool ReadPort(const rapidjson::Value& object, const char* name, uint16_t& out) {
    const rapidjson::Value* value = Find(object, name);
    if (value == nullptr || !value->IsUint())
        return false;
    if (value->GetUint() > std::numeric_limits<uint16_t>::max())
        return false;
    out = static_cast<uint16_t>(value->GetUint());
    return true;
}

// true/false for a boolean, false for null or absence; nullopt for any other type.
std::optional<bool> ReadMode(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = Find(object, name);
    if (value == nullptr || value->IsNull())
        return false;
    if (!value->IsBool())
        return std::nullopt;
    return value->GetBool();
}

// Unlike ReadMode, absence, null and a wrong type all give no value, so a mode missing from a
// notification stays unset in SModeUpdate.
std::optional<bool> ReadOptionalBool(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = Find(object, name);
    if (value == nullptr || !value->IsBool())
        return std::nullopt;
    return value->GetBool();
}

}  // namespace

void JudgeCommandAnswer(const rapidjson::Value& document, SCameraAnswer& answer) {
    const rapidjson::Value* code = Find(document, "error_code");
    const rapidjson::Value* description = Find(document, "error_description");
    const rapidjson::Value* result = Find(document, "result");
    // Only an integer code and a boolean result count; a code sent as a string or a result sent as
    // 1 is treated as absent.
    const bool has_code = code != nullptr && code->IsInt();
    const bool has_result = result != nullptr && result->IsBool();
    answer.error_code = has_code ? static_cast<uint32_t>(code->GetInt()) : 0;
    answer.error_description =
        description != nullptr && description->IsString() ? ToQString(*description) : QString();
    // {"result":true,"error_code":0} succeeds, {"result":true,"error_code":5} fails with code 5,
    // and {"result":true} alone fails with code 0.
    answer.result = has_code && has_result && result->GetBool() && code->GetInt() == 0;
    // A failure that carried no nonzero code gets the syntax code and its table text, overwriting
    // any description, so every failed answer leaves with a nonzero code.
    if (!answer.result && answer.error_code == 0) {
        qDebug() << "Failed on check command";
        answer.error_code = kErrorInvalidSyntax;
        answer.error_description = ErrorText(kErrorInvalidSyntax);
    }
}

QString DisconnectionText(const SCameraAnswer& answer) {
    // Any other code passes the answer's own description through unchanged, even when it is empty.
    switch (answer.error_code) {
        case kErrorInUse:
        case kErrorAnotherSession:
            return QStringLiteral("In use");
        case kErrorFirmwareUpdate:
            return QStringLiteral("Busy");
        default:
            return answer.error_description;
    }
}

bool ReadWebSessionAnswer(const rapidjson::Value& document, SWebSessionAnswer& out) {
    const rapidjson::Value* timescale = Find(document, "sync_timescale");
    // The timestamp is checked before the required port but stored after it, so a failure on
    // either leaves start_timestamp untouched.
    if (timescale == nullptr || !timescale->IsUint64())
        return false;
    if (!ReadPort(document, "sync_camera_port", out.sync_port))
        return false;
    out.start_timestamp = timescale->GetUint64();
    // A missing or out-of-range program port falls back to kDefaultMvtpPort instead of failing the
    // answer.
    if (!ReadPort(document, "mvtp_pgm_port", out.mvtp_pgm_port)) {
        out.mvtp_pgm_port = kDefaultMvtpPort;
    }
    return true;
}

std::optional<int> ReadActualEncType(const rapidjson::Value& document) {
    const rapidjson::Value* value = Find(document, "actual_enc_type");
    if (value == nullptr || !value->IsInt())
        return std::nullopt;
    const int enc_type = value->GetInt();
    // Values outside 0..3, such as 4 or -1, are treated like an absent member.
    if (enc_type < 0 || enc_type > 3)
        return std::nullopt;
    return enc_type;
}

std::optional<int> ReadProtocolVersion(const rapidjson::Value& document) {
    const rapidjson::Value* value = Find(document, "protocol_version");
    if (value == nullptr || !value->IsInt())
        return std::nullopt;
    return value->GetInt();
}

bool ReadOrvoSettings(const rapidjson::Value& document, SOrvoSettings& out) {
    const rapidjson::Value* streaming_interface = Find(document, "streaming_interface");
    if (streaming_interface == nullptr || !streaming_interface->IsInt())
        return false;
    out.streaming_interface = streaming_interface->GetInt();
    if (!ReadString(document, "firmware_version", out.firmware_version))
        return false;
    if (!ReadString(document, "serial_number", out.serial_number))
        return false;
    const rapidjson::Value* recording = Find(document, "recording");
    if (recording == nullptr || !recording->IsBool())
        return false;
    out.recording = recording->GetBool();

    const rapidjson::Value* features = Find(document, "features");
    // Only the first element of a non-empty features array is used; an empty array fails the
    // answer.
    if (features == nullptr || !features->IsArray() || features->Empty())
        return false;
    const rapidjson::Value& first = (*features)[0];
    // A signed value is reinterpreted as unsigned, so -1 becomes all 64 bits set; values above the
    // signed range fail IsInt64 and take the unsigned branch.
    if (first.IsInt64()) {
        out.features = static_cast<uint64_t>(first.GetInt64());
    } else if (first.IsUint64()) {
        out.features = first.GetUint64();
    } else {
        return false;
    }

    const std::optional<bool> ndi = ReadMode(document, "ndi_mode");
    const std::optional<bool> uvc = ReadMode(document, "uvc_mode");
    const std::optional<bool> srt = ReadMode(document, "srt_mode");
    // All three modes are read before any is stored, so an ill-typed one fails the answer without
    // touching the mode fields; absent or null modes read as off.
    if (!ndi || !uvc || !srt)
        return false;
    out.ndi_mode = *ndi;
    out.uvc_mode = *uvc;
    out.srt_mode = *srt;

    const rapidjson::Value* frame_rate = Find(document, "frame_rate");
    if (frame_rate == nullptr || !frame_rate->IsObject())
        return false;
    const rapidjson::Value* value = Find(*frame_rate, "value");
    const rapidjson::Value* time_scale = Find(*frame_rate, "time_scale");
    // Both numbers must be unsigned integers; a float or a negative in either fails the whole
    // answer.
    if (value == nullptr || !value->IsUint() || time_scale == nullptr || !time_scale->IsUint()) {
        return false;
    }
    out.frame_rate_value = value->GetUint();
    out.frame_rate_time_scale = time_scale->GetUint();
    return true;
}

bool ReadDideviveSettings(const rapidjson::Value& document, SHubSettings& out) {
    // Cleared when missing or not a string, so a version left in out from an earlier answer does
    // not survive.
    if (!ReadString(document, "didevive_version", out.version))
        out.version.clear();
    // Evaluation stops at the first failure, so a missing id leaves name unread.
    return ReadString(document, "didevive_id", out.id) &&
           ReadString(document, "didevive_name", out.name);
}

bool ReadCorvinSettings(const rapidjson::Value& document, SHubSettings& out) {
    // Set before the required members are checked, so out.version is "test" even when the answer
    // fails.
    out.version = QStringLiteral("test");
    return ReadString(document, "broadcaster_id", out.id) &&
           ReadString(document, "broadcaster_name", out.name);
}

SModeUpdate ReadModeUpdate(const rapidjson::Value& document) {
    SModeUpdate update;
    update.ndi_mode = ReadOptionalBool(document, "ndi_mode");
    update.uvc_mode = ReadOptionalBool(document, "uvc_mode");
    update.srt_mode = ReadOptionalBool(document, "srt_mode");
    return update;
}

}  // namespace cameraman

/*
 * Turns the pipe's fixed-size records and message frames into bytes through platform::ByteWriter,
 * and parses records back through platform::ByteReader. Each Encode overload writes its fields in
 * the order of the header's layout table. Strings go out as UTF-16 code units, padded with zeros
 * to the width of their field. Each Decode first refuses input shorter than the record's kSize,
 * then reads the same order back. ReadString reports whether a zero appeared inside the field, and
 * only the request decoders make that part of their result. BuildMessage puts the code and the
 * length in front of any payload, and the other builders go through it.
 */
#include "common/pipe_protocol.h"

#include "platform/byte_io.h"

namespace devpipe {
namespace {

bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

// Writes exactly field_chars units: the value, cut to field_chars - 1 so that at least one zero
// follows, then zeros. With a field of 256 and a 300-character value, length becomes 255. If unit
// 254 is a high surrogate, length becomes 254, followed by 2 zero units (4 bytes).
void WriteString(platform::ByteWriter* w, const std::u16string& value, size_t field_chars) {
    size_t length = value.size();
    if (length > field_chars - 1) {
        length = field_chars - 1;
        // Half a surrogate pair would decode as garbage on the other side.
        if (IsHighSurrogate(value[length - 1]))
            --length;
    }
    for (size_t i = 0; i < length; ++i)
        w->WriteU16(value[i]);
    w->WriteZeros((field_chars - length) * 2);
}

// Reads a whole field; the value ends at its first zero character. Returns
// whether the field held one.
bool ReadString(platform::ByteReader* r, size_t field_chars, std::u16string* value) {
    value->clear();
    bool terminated = false;
    // All field_chars units are read, even after the terminator, so the reader stops at the
    // field's end and the next field starts where the layout puts it.
    for (size_t i = 0; i < field_chars; ++i) {
        uint16_t c = 0;
        r->ReadU16(&c);  // the caller checked the record's size
        if (c == 0)
            terminated = true;
        if (!terminated)
            value->push_back(static_cast<char16_t>(c));
    }
    return terminated;
}

}  // namespace

// Appends 2072 bytes: four 512-byte strings, four u32 and one u64, in the layout table's order;
// the peer's decoder reads them back in the same order.
void Encode(const AudioDeviceInfo& info, std::vector<uint8_t>* out) {
    platform::ByteWriter w(out);
    WriteString(&w, info.instance_id, kDeviceStringChars);
    WriteString(&w, info.service, kDeviceStringChars);
    w.WriteU32(info.config_flags);
    w.WriteU32(info.problem_code);
    WriteString(&w, info.endpoint_name, kDeviceStringChars);
    w.WriteU32(info.endpoint_config_flags);
    w.WriteU32(info.endpoint_problem_code);
    w.WriteU64(info.driver_date);
    WriteString(&w, info.driver_version, kDeviceStringChars);
}

// 1552 bytes: three 512-byte strings, two u32 and the u64 date.
void Encode(const VideoDeviceInfo& info, std::vector<uint8_t>* out) {
    platform::ByteWriter w(out);
    WriteString(&w, info.instance_id, kDeviceStringChars);
    WriteString(&w, info.service, kDeviceStringChars);
    w.WriteU32(info.config_flags);
    w.WriteU32(info.problem_code);
    w.WriteU64(info.driver_date);
    WriteString(&w, info.driver_version, kDeviceStringChars);
}

// The two fields back to back, 1024 + 256 = 1280 bytes.
void Encode(const InstallRequest& request, std::vector<uint8_t>* out) {
    platform::ByteWriter w(out);
    WriteString(&w, request.inf_path, InstallRequest::kInfPathChars);
    WriteString(&w, request.hardware_id, InstallRequest::kHardwareIdChars);
}

// The 4-byte index, then the 1024-byte name field: 1028 bytes.
void Encode(const RenameRequest& request, std::vector<uint8_t>* out) {
    platform::ByteWriter w(out);
    w.WriteU32(request.index);
    WriteString(&w, request.name, RenameRequest::kNameChars);
}

// The size check is the only bounds check, and the reads after it depend on it. Bytes past kSize
// are ignored. A string without a terminator still gives true here.
bool Decode(const uint8_t* data, size_t size, AudioDeviceInfo* info) {
    if (size < AudioDeviceInfo::kSize)
        return false;
    platform::ByteReader r(data, size);
    ReadString(&r, kDeviceStringChars, &info->instance_id);
    ReadString(&r, kDeviceStringChars, &info->service);
    r.ReadU32(&info->config_flags);
    r.ReadU32(&info->problem_code);
    ReadString(&r, kDeviceStringChars, &info->endpoint_name);
    r.ReadU32(&info->endpoint_config_flags);
    r.ReadU32(&info->endpoint_problem_code);
    r.ReadU64(&info->driver_date);
    ReadString(&r, kDeviceStringChars, &info->driver_version);
    return true;
}

bool Decode(const uint8_t* data, size_t size, VideoDeviceInfo* info) {
    if (size < VideoDeviceInfo::kSize)
        return false;
    platform::ByteReader r(data, size);
    ReadString(&r, kDeviceStringChars, &info->instance_id);
    ReadString(&r, kDeviceStringChars, &info->service);
    r.ReadU32(&info->config_flags);
    r.ReadU32(&info->problem_code);
    r.ReadU64(&info->driver_date);
    ReadString(&r, kDeviceStringChars, &info->driver_version);
    return true;
}

// Both fields are read even when the first has no terminator. The strings are filled in either
// way, and the result is false if either field lacks one.
bool Decode(const uint8_t* data, size_t size, InstallRequest* request) {
    if (size < InstallRequest::kSize)
        return false;
    platform::ByteReader r(data, size);
    const bool path_ok = ReadString(&r, InstallRequest::kInfPathChars, &request->inf_path);
    const bool id_ok = ReadString(&r, InstallRequest::kHardwareIdChars, &request->hardware_id);
    return path_ok && id_ok;
}

// The index is read first; only the name's terminator decides the result.
bool Decode(const uint8_t* data, size_t size, RenameRequest* request) {
    if (size < RenameRequest::kSize)
        return false;
    platform::ByteReader r(data, size);
    r.ReadU32(&request->index);
    return ReadString(&r, RenameRequest::kNameChars, &request->name);
}

// Reserves room for header and payload, then writes the code, the length and the bytes. The bytes
// are skipped when size is 0, so a null payload works for an empty message. A 4-byte payload gives
// 12 bytes in all.
std::vector<uint8_t> BuildMessage(uint32_t code, const uint8_t* payload, size_t size) {
    std::vector<uint8_t> message;
    message.reserve(kMessageHeaderSize + size);
    platform::ByteWriter w(&message);
    w.WriteU32(code);
    w.WriteU32(static_cast<uint32_t>(size));
    if (size != 0)
        w.WriteBytes(payload, size);
    return message;
}

std::vector<uint8_t> BuildMessage(uint32_t code, const std::vector<uint8_t>& payload) {
    return BuildMessage(code, payload.data(), payload.size());
}

// A 4-byte payload, so the answer is 12 bytes long.
std::vector<uint8_t> BuildU32Message(uint32_t code, uint32_t value) {
    std::vector<uint8_t> payload;
    platform::ByteWriter(&payload).WriteU32(value);
    return BuildMessage(code, payload);
}

// The text's bytes go out as they are, with no terminating zero, because the length field marks
// the end.
std::vector<uint8_t> BuildErrorMessage(const std::string& text) {
    return BuildMessage(Cmd_Error, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace devpipe

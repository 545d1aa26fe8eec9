#pragma once
// The service pipe between the tray program and the device service: message
// framing, command codes and the fixed-size records both sides copy by value.
// All integers are little-endian; all strings UTF-16LE, zero-terminated, in
// zero-padded fields of fixed size.
//
// Message (request or answer), at most 4096 bytes:
//
//    0 u32 command code | 4 u32 payload length n | 8 n bytes of payload
//
// An answer repeats the request's code; an error answer carries Cmd_Error and
// n bytes of ASCII text without a terminating zero.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devpipe {

enum CommandCode : uint32_t {
    Cmd_GetVersion = 0x55AA0000,
    Cmd_Error = 0x55AA0001,
    Cmd_EnumAudioDevices = 0x55AA0010,
    Cmd_GetAudioDevice = 0x55AA0011,
    Cmd_RemoveDevice = 0x55AA0012,
    InstallDeviceCmd = 0x55AA0013,
    RenameDevice = 0x55AA0014,
    Cmd_EnumVideoDevices = 0x55AA0020,
    Cmd_GetVideoDevice = 0x55AA0021,
    Cmd_RemoveVideoDevice = 0x55AA0022,
};

inline constexpr char kPipeName[] = "\\\\.\\pipe\\orvo_service_pipe";
constexpr uint32_t kServiceVersion = 2;
constexpr size_t kMaxMessageSize = 4096;
constexpr size_t kMessageHeaderSize = 8;

// Result bits of InstallDeviceCmd.
constexpr uint32_t kInstallDone = 1u << 0;
constexpr uint32_t kInstallNeedsRestart = 1u << 1;

// "None" in the endpoint fields of an AudioDeviceInfo.
constexpr uint32_t kNoEndpoint = 0xFFFFFFFF;

// A device string field: 256 UTF-16 characters, the last one always the
// terminator, so a value keeps at most 255 characters.
constexpr size_t kDeviceStringChars = 256;

// AudioDeviceInfo, 2072 bytes:
//
//      0 512 instance id           512 512 service
//   1024   4 configuration flags  1028   4 problem code (0 = working)
//   1032 512 endpoint friendly name (the audio endpoint whose parent this is)
//   1544   4 endpoint flags       1548   4 endpoint problem code (kNoEndpoint if none)
//   1552   8 driver date (FILETIME)
//   1560 512 driver version
struct AudioDeviceInfo {
    static constexpr size_t kSize = 2072;

    std::u16string instance_id;
    std::u16string service;
    uint32_t config_flags = 0;
    uint32_t problem_code = 0;
    std::u16string endpoint_name;
    uint32_t endpoint_config_flags = kNoEndpoint;
    uint32_t endpoint_problem_code = kNoEndpoint;
    uint64_t driver_date = 0;
    std::u16string driver_version;
};

// VideoDeviceInfo, 1552 bytes:
//
//      0 512 instance id           512 512 service
//   1024   4 configuration flags  1028   4 problem code (0 = working)
//   1032   8 driver date (FILETIME)
//   1040 512 driver version
struct VideoDeviceInfo {
    static constexpr size_t kSize = 1552;

    std::u16string instance_id;
    std::u16string service;
    uint32_t config_flags = 0;
    uint32_t problem_code = 0;
    uint64_t driver_date = 0;
    std::u16string driver_version;
};

// InstallRequest, 1280 bytes:
//
//      0 1024 INF file full path (512 characters)
//   1024  256 hardware id (128 characters)
struct InstallRequest {
    static constexpr size_t kSize = 1280;
    static constexpr size_t kInfPathChars = 512;
    static constexpr size_t kHardwareIdChars = 128;

    std::u16string inf_path;
    std::u16string hardware_id;
};

// RenameRequest, 1028 bytes:
//
//   0 u32 index into the audio list | 4 1024 new name (512 characters)
struct RenameRequest {
    static constexpr size_t kSize = 1028;
    static constexpr size_t kNameChars = 512;

    uint32_t index = 0;
    std::u16string name;
};

// Record encoders append exactly kSize bytes. A string too long for its field
// is cut to the field less its terminator (never inside a surrogate pair).
void Encode(const AudioDeviceInfo& info, std::vector<uint8_t>* out);
void Encode(const VideoDeviceInfo& info, std::vector<uint8_t>* out);
void Encode(const InstallRequest& request, std::vector<uint8_t>* out);
void Encode(const RenameRequest& request, std::vector<uint8_t>* out);

// Record decoders: false when fewer than kSize bytes are given. A device
// string without a terminator is taken up to its field's end.
bool Decode(const uint8_t* data, size_t size, AudioDeviceInfo* info);
bool Decode(const uint8_t* data, size_t size, VideoDeviceInfo* info);

// Request decoders are stricter, since their bytes come from any local user:
// false also when a string field has no terminator.
bool Decode(const uint8_t* data, size_t size, InstallRequest* request);
bool Decode(const uint8_t* data, size_t size, RenameRequest* request);

// Code | payload length | payload.
std::vector<uint8_t> BuildMessage(uint32_t code, const uint8_t* payload, size_t size);
std::vector<uint8_t> BuildMessage(uint32_t code, const std::vector<uint8_t>& payload);
std::vector<uint8_t> BuildU32Message(uint32_t code, uint32_t value);
std::vector<uint8_t> BuildErrorMessage(const std::string& text);

}  // namespace devpipe

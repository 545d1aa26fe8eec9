#pragma once
// The producer and reader ends of the virtual devices, for tests. The wire
// numbers are written out here rather than taken from the library, so a
// wrong constant there shows up as a failure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_io.h"
#include "platform/unix_socket.h"

namespace vdev_test {

inline constexpr char kCameraFolder[] = "ROOT#CAMERA#0001#{5b40f186-6d4a-48a6-8348-815d7ddc2051}";
inline constexpr char kMicrophoneFolder[] =
    "ROOT#MEDIA#0002#{5b40f186-6d4a-48a6-8348-815d7ddc201a}";
inline constexpr char kCameraSocket[] = "OrvoVideoDevice";
inline constexpr char kMicrophoneSocket[] = "OrvoAudioDevice";

constexpr uint32_t kFrameHeaderCode = 0x0022E000;
constexpr uint32_t kPlaneCode = 0x0022E004;
constexpr uint32_t kLastPlaneCode = 0x0022E008;
constexpr uint32_t kCameraStatusCode = 0x0022E00C;
constexpr uint32_t kAudioPacketCode = 0x0022E000;
constexpr uint32_t kMicrophoneStatusCode = 0x0022E004;

constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusInvalidFunction = 1;
constexpr uint32_t kStatusSharingViolation = 32;
constexpr uint32_t kStatusInvalidParameter = 87;
constexpr uint32_t kStatusInsufficientBuffer = 122;
constexpr uint32_t kStatusDeviceNotConnected = 1167;

constexpr uint32_t kYuyv = 0;
constexpr uint32_t kNv12 = 1;
constexpr uint32_t kI420 = 2;

// "Yuyv", "Nv12", "I420": names for parameterised tests.
std::string FormatName(uint32_t format);

// Every field of a frame header, magics included, so a test can spoil one.
struct HeaderFields {
    uint32_t format = kI420;
    uint32_t size0 = 0;
    uint32_t size1 = 0;
    uint32_t size2 = 0;
    int64_t pts = 0;
    uint32_t width = 0;
    int32_t height = 0;
    uint32_t stride0 = 0;
    uint32_t stride1 = 0;
    uint32_t stride2 = 0;
    uint32_t magic = 0xAA55E718;
    uint64_t magic2 = 0x000000003AB190EF;
};

// A header whose strides are the rows' bytes plus `row_padding`, and whose
// sizes follow from them as a producer computes them.
HeaderFields ConsistentHeader(uint32_t format, uint32_t width, int32_t height,
                              uint32_t row_padding = 0);
std::vector<uint8_t> HeaderBytes(const HeaderFields& fields);

struct Picture {
    HeaderFields fields;
    std::vector<uint8_t> header;
    std::vector<std::vector<uint8_t>> planes;

    // Header and planes back to back: what a reader receives.
    std::vector<uint8_t> Record() const;
};

// A picture whose planes hold bytes that differ by plane, row, column and
// `seed`, so a swapped, shifted or stale plane does not compare equal.
Picture MakePicture(uint32_t format, uint32_t width, int32_t height, uint8_t seed,
                    uint32_t row_padding = 0, int64_t pts = 0);

// Sets every pixel to one YUV colour (padding included).
Picture SolidPicture(uint32_t format, uint32_t width, int32_t height, uint8_t y, uint8_t u,
                     uint8_t v);

std::vector<uint8_t> Samples(size_t bytes, uint8_t seed);

// An audio packet; `declared_size` overrides the size field.
std::vector<uint8_t> AudioPacket(int64_t pts, const std::vector<uint8_t>& samples,
                                 uint32_t magic = 0x46D4088C, uint32_t magic2 = 0x008386A8,
                                 std::optional<uint32_t> declared_size = std::nullopt);

// A status query input of `size` bytes starting with `magic`.
std::vector<uint8_t> StatusQuery(size_t size, uint32_t magic = 0x0EAA673B);

// The producer end, through the device layer the product uses.
class Producer {
public:
    // Opens <device root>/<folder>/<socket>; *status holds the open's result.
    static Producer Open(const std::string& folder, const std::string& socket, uint32_t* status);

    bool valid() const { return handle_.valid(); }
    void Close() { handle_.Close(); }

    // One control call; returns its status (0 on success).
    uint32_t Call(uint32_t code, const std::vector<uint8_t>& input, uint32_t capacity = 0,
                  std::vector<uint8_t>* output = nullptr);

    // Header and every plane; the first failing status, or 0.
    uint32_t Send(const Picture& picture);

    // The four camera status words; empty when the query fails.
    std::vector<uint32_t> CameraStatus();
    // The microphone status word; nullopt when the query fails.
    std::optional<uint32_t> MicrophoneStatus();

private:
    platform::DeviceHandle handle_;
};

// A reader end: connects to <folder>/reader and sends its requested height.
class Reader {
public:
    Reader(const std::string& folder_path, uint32_t requested_height);

    bool connected() const { return fd_.valid(); }
    void Close() { fd_.Reset(); }

    // The next record (without its length), or nullopt when none arrives in
    // time or the connection ended.
    std::optional<std::vector<uint8_t>> Next(std::chrono::milliseconds timeout);

    // True when the device has closed the connection (within the timeout).
    bool SeesEndOfStream(std::chrono::milliseconds timeout);

private:
    platform::UniqueFd fd_;
};

// Polls `condition` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace vdev_test

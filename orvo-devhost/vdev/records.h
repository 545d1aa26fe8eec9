#pragma once
// The records a producer writes into the virtual camera and microphone, with
// their control codes and checks. All integers are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvo-devhost/vdev/interface_path.h"

namespace vdev {

// The largest records a device takes. A 2160p picture in the packed 4:2:2
// format (3840 x 2160, 2 bytes per pixel) is the largest picture any camera
// stream has; the planar formats of that size are smaller. One second of
// 48 kHz 16-bit stereo is far above any audio packet (they carry about 10 ms).
constexpr uint32_t kLargestPictureDataSize = 3840u * 2u * 2160u;
constexpr uint32_t kLargestAudioDataSize = 48000u * 2u * 2u;

// Largest "length of rest" (control code, output capacity and input) a
// control request may announce to each kind of device: 8 bytes plus the
// largest input (a whole packed plane; the audio header and its data). A
// larger value is refused before anything is allocated: the stream is out
// of step or hostile, so the connection is closed.
uint32_t MaxRequestLength(DeviceKind kind);
constexpr uint32_t kMaxRequestLength = 8u + kLargestPictureDataSize;

// Camera control codes.
constexpr uint32_t kCameraFrameHeaderCode = 0x0022E000;
constexpr uint32_t kCameraPlaneCode = 0x0022E004;      // a plane another plane follows
constexpr uint32_t kCameraLastPlaneCode = 0x0022E008;  // the picture's last plane
constexpr uint32_t kCameraStatusCode = 0x0022E00C;

// Microphone control codes.
constexpr uint32_t kMicrophonePacketCode = 0x0022E000;
constexpr uint32_t kMicrophoneStatusCode = 0x0022E004;

// Status query: the input starts with this magic. The camera's query is 16
// bytes (the rest ignored) and answers 16; the microphone's is 4 and answers 4.
//
//   camera reply:  0 u32 readers (non-zero while any) | 4 u32 0
//                  8 u32 requested height of the newest reader | 12 u32 0
//   microphone reply: 0 u32 readers (non-zero while any)
constexpr uint32_t kStatusQueryMagic = 0x0EAA673B;
constexpr uint32_t kCameraStatusSize = 16;
constexpr uint32_t kMicrophoneStatusSize = 4;

// Frame header, exactly 56 bytes:
//
//    0 u32 format        4 u32 size0        8 u32 size1       12 u32 size2
//   16 i64 pts (1/960000 s)                24 u32 width       28 i32 height
//   32 u32 stride0      36 u32 stride1     40 u32 stride2     44 u32 magic
//   48 u64 magic
//
// size0 = stride0 * height; size1 = (height * stride1) / 2 and
// size2 = (height * stride2) / 2 for the planes the format has, else 0.
constexpr size_t kFrameHeaderSize = 56;
constexpr uint32_t kFrameHeaderMagic = 0xAA55E718;
constexpr uint64_t kFrameHeaderMagic2 = 0x000000003AB190EF;

// The values are the producer's, so zero is a real layout here.
enum class PixelFormat : uint32_t {
    kYuyv422 = 0,  // one packed plane, 2 bytes per pixel
    kNv12 = 1,     // luma plane + half-height interleaved UV plane
    kI420 = 2,     // luma plane + half-height U and V planes
};

constexpr int kMaxPlanes = 3;

struct FrameHeader {
    PixelFormat format = PixelFormat::kYuyv422;
    std::array<uint32_t, kMaxPlanes> plane_size{};
    int64_t pts_ticks960k = 0;
    uint32_t width = 0;
    int32_t height = 0;
    std::array<uint32_t, kMaxPlanes> stride{};
};

int PlaneCount(PixelFormat format);

// Sum of the plane sizes.
uint64_t PictureDataSize(const FrameHeader& header);

// Whether the header describes a picture that can arrive: known format,
// non-empty, strides wide enough for the width, each plane size as its stride
// and the height give it, no size for a plane the format lacks, and all
// planes together at most kLargestPictureDataSize.
// Chroma strides must hold the chroma samples of a row: 2 * ceil(width / 2)
// bytes for NV12, ceil(width / 2) for I420.
bool IsConsistent(const FrameHeader& header);

// Reads a frame header; false when the size is not 56, a magic is wrong or
// the header is not consistent.
bool ParseFrameHeader(const uint8_t* data, size_t size, FrameHeader* header);

void AppendFrameHeader(const FrameHeader& header, std::vector<uint8_t>* out);

// Audio packet, a 32-byte header followed by `data_size` bytes of PCM:
//
//    0 u32 magic        4 u32 magic        8 u32 param1      12 u32 param2
//   16 i64 pts (1/960000 s)               24 u32 data_size   28 u32 0
constexpr size_t kAudioHeaderSize = 32;
constexpr uint32_t kAudioMagic = 0x46D4088C;
constexpr uint32_t kAudioMagic2 = 0x008386A8;

struct AudioPacketHeader {
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    int64_t pts_ticks960k = 0;
    uint32_t data_size = 0;
};

// Reads the header of a whole audio packet; false when a magic is wrong,
// data_size is above kLargestAudioDataSize or the packet is not exactly
// 32 + data_size bytes.
bool ParseAudioPacket(const uint8_t* data, size_t size, AudioPacketHeader* header);

void AppendAudioPacketHeader(const AudioPacketHeader& header, std::vector<uint8_t>* out);

}  // namespace vdev

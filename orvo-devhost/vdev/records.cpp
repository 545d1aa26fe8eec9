/*
 * Encodes and checks the binary records a producer sends: frame headers and audio packet headers.
 * Each parser reads the fields in their fixed order with platform::ByteReader, checks both magics
 * and the value ranges, and writes to the caller's header only when every check passes. Each
 * Append function writes the same field order with platform::ByteWriter, so a consistent header
 * survives being appended and parsed back. RuleFor gives the plane count and least luma stride per
 * format, and IsConsistent and PlaneCount both use it.
 */
#include "orvo-devhost/vdev/records.h"

#include "platform/byte_io.h"

namespace vdev {
namespace {

struct PlaneRule {
    int planes = 0;
    // Least stride for the luma (or packed) plane, in bytes per pixel of width.
    uint32_t stride0_bytes_per_pixel = 1;
};

// An unknown format gets planes 0, which makes IsConsistent reject it and PlaneCount report 0.
PlaneRule RuleFor(PixelFormat format) {
    switch (format) {
        case PixelFormat::kYuyv422:
            return {1, 2};
        case PixelFormat::kNv12:
            return {2, 1};
        case PixelFormat::kI420:
            return {3, 1};
    }
    return {};
}

}  // namespace

// An unknown kind may announce only the 8 bytes of control code and output capacity.
uint32_t MaxRequestLength(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::kCamera:
            return kMaxRequestLength;
        case DeviceKind::kMicrophone:
            // 8 bytes of code and capacity, the 32-byte header and 192000 bytes of PCM give
            // 192040.
            return 8u + static_cast<uint32_t>(kAudioHeaderSize) + kLargestAudioDataSize;
        case DeviceKind::kUnknown:
            break;
    }
    return 8u;
}

int PlaneCount(PixelFormat format) {
    return RuleFor(format).planes;
}

uint64_t PictureDataSize(const FrameHeader& header) {
    uint64_t total = 0;
    for (const uint32_t size : header.plane_size)
        total += size;
    return total;
}

bool IsConsistent(const FrameHeader& header) {
    const PlaneRule rule = RuleFor(header.format);
    if (rule.planes == 0)
        return false;
    if (header.width == 0 || header.height <= 0)
        return false;
    const uint64_t width = header.width;
    const uint64_t height = static_cast<uint64_t>(header.height);
    // Chroma rows hold half the width, rounded up (NV12 interleaves U and V,
    // so its row holds both halves).
    const uint64_t chroma_width = (width + 1) / 2;

    // For example, width 1920 in YUYV needs stride0 of at least 3840.
    if (header.stride[0] < width * rule.stride0_bytes_per_pixel)
        return false;
    // The product is taken in 64 bits, so a large stride times the height cannot wrap before the
    // compare.
    if (header.plane_size[0] != static_cast<uint64_t>(header.stride[0]) * height)
        return false;
    for (int plane = 1; plane < kMaxPlanes; ++plane) {
        if (plane >= rule.planes) {
            if (header.plane_size[plane] != 0)
                return false;
            continue;
        }
        const uint64_t least_stride =
            header.format == PixelFormat::kNv12 ? 2 * chroma_width : chroma_width;
        if (header.stride[plane] < least_stride)
            return false;
        // A plane the format has is never empty (a one-row picture with a
        // narrow chroma stride would compute to 0).
        if (header.plane_size[plane] == 0)
            return false;
        // For example, height 1080 and stride 960 give 518400; an odd height of 5 with stride 320
        // gives 800.
        if (header.plane_size[plane] != (height * header.stride[plane]) / 2)
            return false;
    }
    // The sum is 64-bit, so three plane sizes near the u32 limit cannot wrap below the limit.
    return PictureDataSize(header) <= kLargestPictureDataSize;
}

bool ParseFrameHeader(const uint8_t* data, size_t size, FrameHeader* header) {
    if (size != kFrameHeaderSize)
        return false;
    platform::ByteReader reader(data, size);
    uint32_t format = 0;
    uint32_t magic = 0;
    uint64_t magic2 = 0;
    FrameHeader parsed;
    // The ok chain stops reading at the first short read, and the later fields stay unread.
    bool ok = reader.ReadU32(&format);
    for (uint32_t& plane_size : parsed.plane_size)
        ok = ok && reader.ReadU32(&plane_size);
    ok = ok && reader.ReadI64(&parsed.pts_ticks960k) && reader.ReadU32(&parsed.width) &&
         reader.ReadI32(&parsed.height);
    for (uint32_t& stride : parsed.stride)
        ok = ok && reader.ReadU32(&stride);
    ok = ok && reader.ReadU32(&magic) && reader.ReadU64(&magic2);
    if (!ok || magic != kFrameHeaderMagic || magic2 != kFrameHeaderMagic2)
        return false;
    // Range-check before the conversion: an out-of-range value must not become a format.
    if (format > static_cast<uint32_t>(PixelFormat::kI420))
        return false;
    parsed.format = static_cast<PixelFormat>(format);
    if (!IsConsistent(parsed))
        return false;
    *header = parsed;
    return true;
}

void AppendFrameHeader(const FrameHeader& header, std::vector<uint8_t>* out) {
    platform::ByteWriter writer(out);
    writer.WriteU32(static_cast<uint32_t>(header.format));
    for (const uint32_t size : header.plane_size)
        writer.WriteU32(size);
    writer.WriteI64(header.pts_ticks960k);
    writer.WriteU32(header.width);
    writer.WriteI32(header.height);
    for (const uint32_t stride : header.stride)
        writer.WriteU32(stride);
    writer.WriteU32(kFrameHeaderMagic);
    writer.WriteU64(kFrameHeaderMagic2);
}

bool ParseAudioPacket(const uint8_t* data, size_t size, AudioPacketHeader* header) {
    platform::ByteReader reader(data, size);
    uint32_t magic = 0;
    uint32_t magic2 = 0;
    AudioPacketHeader parsed;
    const bool ok = reader.ReadU32(&magic) && reader.ReadU32(&magic2) &&
                    reader.ReadU32(&parsed.param1) && reader.ReadU32(&parsed.param2) &&
                    reader.ReadI64(&parsed.pts_ticks960k) && reader.ReadU32(&parsed.data_size) &&
                    reader.Skip(4);
    if (!ok || magic != kAudioMagic || magic2 != kAudioMagic2)
        return false;
    // The bytes left after the header must be exactly the data: a 512-byte packet with data_size
    // 480 passes, and one trailing byte more fails it.
    if (parsed.data_size > kLargestAudioDataSize || reader.remaining() != parsed.data_size)
        return false;
    *header = parsed;
    return true;
}

void AppendAudioPacketHeader(const AudioPacketHeader& header, std::vector<uint8_t>* out) {
    platform::ByteWriter writer(out);
    writer.WriteU32(kAudioMagic);
    writer.WriteU32(kAudioMagic2);
    writer.WriteU32(header.param1);
    writer.WriteU32(header.param2);
    writer.WriteI64(header.pts_ticks960k);
    writer.WriteU32(header.data_size);
    // The reserved field is always written as zero.
    writer.WriteU32(0);
}

}  // namespace vdev

#include "webcam/decoders/h264_length_prefix.h"

namespace decoders {
namespace {

constexpr size_t kLengthBytes = 4;

uint64_t ReadBigEndian32(const uint8_t* p) {
    return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
}

}  // namespace

bool RewriteLengthPrefixedH264(uint8_t* data, size_t size) {
    if (data == nullptr || size < kLengthBytes || ReadBigEndian32(data) == 1) {
        return false;
    }
    // Walk the whole chain before touching a byte: an Annex-B unit that opens
    // with a 3-byte start code (00 00 01 xx) also reads as a plausible first
    // length, and rewriting it would corrupt the picture. Inside an Annex-B
    // payload emulation prevention keeps later "lengths" far too large, so
    // the walk runs past the end there.
    size_t pos = 0;
    while (size - pos >= kLengthBytes) {
        const uint64_t next = pos + kLengthBytes + ReadBigEndian32(data + pos);
        if (next > size) {
            return false;
        }
        pos = static_cast<size_t>(next);
    }
    pos = 0;
    while (size - pos >= kLengthBytes) {
        const uint64_t unit_bytes = ReadBigEndian32(data + pos);
        data[pos] = 0;
        data[pos + 1] = 0;
        data[pos + 2] = 0;
        data[pos + 3] = 1;
        pos += kLengthBytes + static_cast<size_t>(unit_bytes);
    }
    return true;
}

}  // namespace decoders

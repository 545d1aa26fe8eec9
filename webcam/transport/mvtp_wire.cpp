/*
 * Converts between FieldWidths and its packed word, one nibble per width, lowest first. Example:
 * 0x3337 gives timestamp 8 and packet, fragment and frame 4.
 */
#include "webcam/transport/mvtp_wire.h"

namespace mvtp {

bool FieldWidths::FromPacked(uint32_t packed, FieldWidths* out) {
    FieldWidths w;
    w.timestamp = (packed & 0xF) + 1;
    w.packet = ((packed >> 4) & 0xF) + 1;
    w.fragment = ((packed >> 8) & 0xF) + 1;
    w.frame = ((packed >> 12) & 0xF) + 1;
    if (w.timestamp > 8 || w.packet > 8 || w.fragment > 8 || w.frame > 8)
        return false;
    *out = w;
    return true;
}

uint32_t FieldWidths::Packed() const {
    return (timestamp - 1) | ((packet - 1) << 4) | ((fragment - 1) << 8) | ((frame - 1) << 12);
}

}  // namespace mvtp

#pragma once
// MVTP records. All integers little-endian; one datagram holds records back
// to back, parsed while at least 2 bytes remain.
//
//   byte 0:  7 6 5 4 3 2 1 0
//            L S S T T T T T     T type (0-31), S 2-bit "stream" field,
//                                L set: 2-byte length, clear: 1-byte length
//   types >= 9 only: packet number (B bytes)
//   length (1 or 2 bytes), then that many payload bytes
//
// Frame head (9 video, 11 audio, 13 video key frame):
//   frame number (D) | timestamp (A) | frame size (S+1 bytes) | fragment number (C) | data
// Frame tail (10 video, 12 audio):
//   fragment number (C) | data
// Session start (4): first packet number (B) | session id (u32) | 8 bytes; length B + 12
// Connect reply (1): flags (u32) | magic "UDP1" (u32) | one u32 per set flag bit 1..10

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_io.h"

namespace mvtp {

enum RecordType : uint8_t {
    kConnectRequest = 0,
    kConnectReply = 1,  // also the receiver's connect acknowledgement
    kSessionStart = 4,  // also the receiver's session acknowledgement
    kStatistics = 5,
    kResend = 7,
    kConfirm = 8,  // stream 0: Confirm, stream 1: request acknowledgement
    kVideoHead = 9,
    kVideoTail = 10,
    kAudioHead = 11,
    kAudioTail = 12,
    kVideoKeyHead = 13,
};

inline constexpr uint8_t kTypeMask = 0x1F;
inline constexpr unsigned kStreamShift = 5;
inline constexpr uint8_t kStreamMask = 0x3;
inline constexpr uint8_t kLongLength = 0x80;
inline constexpr uint8_t kFirstNumberedType = 9;  // types from here on carry a packet number

inline constexpr size_t kMaxIncomingDatagram = 2048;
inline constexpr size_t kMaxOutgoingDatagram = 1452;
inline constexpr size_t kMaxRequestPayload = 1024;
inline constexpr size_t kMaxShortPayload = 255;

inline constexpr uint32_t FourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
inline constexpr uint32_t kMagicUdp1 = FourCC('U', 'D', 'P', '1');
inline constexpr uint32_t kFormatH264 = FourCC('H', '2', '6', '4');
inline constexpr uint32_t kFormatH265 = FourCC('H', '2', '6', '5');
inline constexpr uint32_t kFormatRefused = FourCC('I', '2', '6', '5');

// Connect reply flag bits, in the order their values follow the magic.
enum ConnectFlag : uint32_t {
    kFlagWidths = 0x2,
    kFlagVideoFormat = 0x4,
    kFlagFrameRateNum = 0x8,
    kFlagFrameRateDen = 0x10,
    kFlagSkipped = 0x20,
    kFlagSampleRate = 0x40,
    kFlagSampleRateDen = 0x80,
    kFlagChannels = 0x100,
    kFlagProtocolMode = 0x200,
    kFlagStatistics = 0x400,
};

inline constexpr size_t kConnectRequestSize = 70;
inline constexpr uint32_t kConnectRequestWord = 0x0001FFF7;

// Widths of the variable-size numbers, in bytes (1..8).
struct FieldWidths {
    unsigned timestamp = 8;  // A
    unsigned packet = 4;     // B
    unsigned fragment = 4;   // C
    unsigned frame = 4;      // D

    // Nibbles A-1, B-1, C-1, D-1 from the lowest. The word can say up to 16
    // bytes; numbers wider than 8 bytes are refused (false, *out untouched).
    static bool FromPacked(uint32_t packed, FieldWidths* out);
    uint32_t Packed() const;
};

// A number of `width` bytes (1..8).
inline bool ReadNumber(platform::ByteReader& reader, unsigned width, uint64_t* out) {
    if (width == 0 || width > 8 || reader.remaining() < width)
        return false;
    uint64_t value = 0;
    const uint8_t* p = reader.current();
    for (unsigned i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(p[i]) << (8 * i);
    reader.Skip(width);
    *out = value;
    return true;
}

// Writes the low `width` bytes of `value` at `out`.
inline void PutNumber(uint8_t* out, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Appends the low `width` bytes of `value`.
inline void AppendNumber(std::vector<uint8_t>* out, uint64_t value, unsigned width) {
    const size_t at = out->size();
    out->resize(at + width);
    PutNumber(out->data() + at, value, width);
}

}  // namespace mvtp

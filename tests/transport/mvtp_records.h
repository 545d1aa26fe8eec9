/*
 * Builds MVTP records byte by byte as a camera would send them: a header byte, an optional packet
 * number, a one- or two-byte payload length, then the payload, with every number written least
 * significant byte first at a chosen width. Record is the single wrapper; SessionStart, Head, Tail
 * and ConnectReply lay out their own payloads and hand them to it. Cat joins finished records into
 * one datagram, and Fill makes payloads whose bytes differ by seed, so a misplaced fragment shows
 * up in a comparison. Numbered fields must be written at the widths the receiver was last given,
 * or every later field is misread.
 */
#pragma once
// Camera-side MVTP records for tests, written byte by byte here rather than
// with the receiver's own helpers, so a shared mistake cannot hide.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace mvtp_test {

using Bytes = std::vector<uint8_t>;

// Byte widths of the numbered fields; the defaults are 8, 4, 4 and 4, and a test that changes the
// receiver's widths must pass the same values here.
struct Widths {
    unsigned timestamp = 8;
    unsigned packet = 4;
    unsigned fragment = 4;
    unsigned frame = 4;
};

// Writes only the low `width` bytes of `value`, least significant first, so higher bytes are
// dropped: Put(&out, 300, 1) writes 0x2C alone.
inline void Put(Bytes* out, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// header | packet number (numbered types) | 1- or 2-byte length | payload
inline Bytes Record(uint8_t type, uint8_t stream, std::optional<uint64_t> packet,
                    const Bytes& payload, const Widths& w = {}) {
    Bytes out;
    // Payloads over 255 bytes need a two-byte length, and bit 7 of the header tells the reader
    // which form follows.
    const bool long_length = payload.size() > 255;
    // Type goes in the low five bits and stream from bit 5 up: type 9 on stream 3 with a short
    // length gives 9 | 0x60 = 0x69.
    out.push_back(static_cast<uint8_t>(type | (stream << 5) | (long_length ? 0x80 : 0)));
    // Unnumbered types (session start, connect reply, requests) pass nullopt and carry no packet
    // number at all.
    if (packet)
        Put(&out, *packet, w.packet);
    // The length counts the payload only, not the header, packet number or length bytes.
    Put(&out, payload.size(), long_length ? 2 : 1);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Payload is the first packet number at the packet width, a 4-byte session id and eight zero
// bytes: 16 bytes with default widths. The record itself is type 4 and unnumbered.
inline Bytes SessionStart(uint8_t stream, uint64_t first_packet, uint32_t session_id,
                          const Widths& w = {}) {
    Bytes p;
    Put(&p, first_packet, w.packet);
    Put(&p, session_id, 4);
    Put(&p, 0, 8);
    return Record(4, stream, std::nullopt, p, w);
}

// Frame head: type 9 (video), 11 (audio) or 13 (video key frame).
inline Bytes Head(uint8_t type, uint64_t packet, uint64_t frame, uint64_t timestamp,
                  uint32_t frame_size, uint64_t fragment, const Bytes& data, const Widths& w = {},
                  unsigned size_bytes = 4) {
    Bytes p;
    Put(&p, frame, w.frame);
    Put(&p, timestamp, w.timestamp);
    Put(&p, frame_size, size_bytes);
    Put(&p, fragment, w.fragment);
    p.insert(p.end(), data.begin(), data.end());
    // The frame-size field's byte count minus one travels in the stream bits, so size_bytes 4
    // gives stream 3 and size_bytes 1 gives stream 0.
    return Record(type, static_cast<uint8_t>(size_bytes - 1), packet, p, w);
}

// Frame tail: type 10 (video) or 12 (audio).
inline Bytes Tail(uint8_t type, uint64_t packet, uint64_t fragment, const Bytes& data,
                  const Widths& w = {}) {
    Bytes p;
    Put(&p, fragment, w.fragment);
    p.insert(p.end(), data.begin(), data.end());
    // A tail's payload is just its fragment number followed by the data, with the stream bits left
    // at zero.
    return Record(type, 0, packet, p, w);
}

// After flags and magic comes one 4-byte value per set flag, in the order the receiver consumes
// them; the record is unnumbered, so widths play no part.
inline Bytes ConnectReply(uint32_t flags, uint32_t magic, std::initializer_list<uint32_t> values) {
    Bytes p;
    Put(&p, flags, 4);
    Put(&p, magic, 4);
    for (uint32_t v : values)
        Put(&p, v, 4);
    return Record(1, 0, std::nullopt, p);
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Byte i is seed + 7·i modulo 256, so Fill(3, 1) is 1, 8, 15, and different seeds give payloads
// that compare unequal.
inline Bytes Fill(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

}  // namespace mvtp_test

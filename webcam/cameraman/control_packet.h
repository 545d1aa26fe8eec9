#pragma once
// Framing of the control channel. Every message in both directions is one
// packet, no padding, no checksum:
//
//   0      4         8
//   +------+---------+------------------------------------+
//   | CMAN | length  | payload: one JSON object, UTF-8,   |
//   |      | u32 BE  | no terminating NUL, `length` bytes |
//   +------+---------+------------------------------------+
//
// Read as a little-endian u32 the magic is 0x4E414D43.

#include <QByteArray>
#include <QQueue>

#include <cstdint>

namespace cameraman {

inline constexpr uint32_t kPacketMagicLE = 0x4E414D43;  // "CMAN"
inline constexpr uint32_t kPacketHeaderBytes = 8;

// "CMAN", the payload length as big-endian u32, then the payload.
QByteArray BuildPacket(const QByteArray& payload);

// Splits one received buffer into payloads appended to `out` in order. A bad
// magic ends the split with one log line; a packet that is not wholly in the
// buffer, and a remainder of 8 bytes or fewer, are dropped silently.
void ByteStreamSplitter(const QByteArray& buffer, QQueue<QByteArray>& out);

// The receiving side of one connection. TCP keeps no message boundaries, so a
// packet the camera wrote in one piece can still reach us in two reads (a
// packet larger than a TLS record, or a header and body written separately).
// ByteStreamSplitter alone would drop both halves; this keeps an incomplete
// packet until the rest arrives. A bad magic drops everything pending, as the
// splitter drops the rest of its buffer.
class CControlStreamReader {
public:
    // Larger than any control message a camera sends (a settings answer is a
    // few kilobytes). A header announcing more is taken for a corrupt stream
    // instead of waiting for data that may never come.
    static constexpr uint32_t kMaxPayloadBytes = 1024 * 1024;

    // Appends the bytes and moves every complete payload to `out`, in order.
    void Append(const QByteArray& bytes, QQueue<QByteArray>& out);

    void Clear() { pending_.clear(); }
    qsizetype PendingBytes() const { return pending_.size(); }

private:
    QByteArray pending_;
};

}  // namespace cameraman

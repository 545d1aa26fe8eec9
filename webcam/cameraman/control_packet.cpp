/*
 * Frames and unframes control-channel packets. BuildPacket writes the eight-byte header in front
 * of a payload. ByteStreamSplitter cuts one self-contained buffer into payloads, and
 * CControlStreamReader does the same across reads by keeping unfinished bytes in pending_. Both
 * readers compare the first four bytes, read little-endian, with kPacketMagicLE and take the
 * length big-endian from the next four, so the helpers below serve both.
 */
#include "webcam/cameraman/control_packet.h"

#include <QString>

#include <exception>

#include "webcam/base/log/app_log.h"

namespace cameraman {
namespace {

const char kSplitterName[] = "ByteStreamSplitter";

// Assembled byte by byte, so the result depends neither on host byte order nor on the alignment of
// p; the caller must have four readable bytes at p.
uint32_t ReadU32LE(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint32_t ReadU32BE(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

// The magic is logged as a decimal number, holding the bytes as read little-endian.
void LogBadMagic(uint32_t magic) {
    applog::Log(QStringLiteral("[%1]: Invalid packet magic '%2' !")
                    .arg(QLatin1String(kSplitterName))
                    .arg(magic));
}

}  // namespace

QByteArray BuildPacket(const QByteArray& payload) {
    const auto length = static_cast<uint32_t>(payload.size());
    QByteArray packet;
    packet.reserve(payload.size() + kPacketHeaderBytes);
    packet.append("CMAN", 4);
    // The length goes most significant byte first: a 300-byte payload gives the bytes 00 00 01 2C.
    packet.append(static_cast<char>(length >> 24));
    packet.append(static_cast<char>(length >> 16));
    packet.append(static_cast<char>(length >> 8));
    packet.append(static_cast<char>(length));
    packet.append(payload);
    return packet;
}

void ByteStreamSplitter(const QByteArray& buffer, QQueue<QByteArray>& out) {
    // 64-bit positions: a hostile length near 4 GiB must not wrap the position
    // back into the buffer (and loop forever).
    const uint64_t len = static_cast<uint32_t>(buffer.size());
    uint64_t pos = 0;
    const char* data = buffer.constData();
    // At least nine bytes must remain, so a trailing piece of eight bytes or fewer is never looked
    // at.
    while (pos < len && len - pos >= kPacketHeaderBytes + 1) {
        const uint32_t magic = ReadU32LE(data + pos);
        if (magic != kPacketMagicLE) {
            LogBadMagic(magic);
            return;
        }
        const uint32_t content_len = ReadU32BE(data + pos + 4);
        // Summed in 64 bits: header + a length near 4 GiB must not wrap.
        const uint64_t packet_len = uint64_t{kPacketHeaderBytes} + content_len;
        // Compared by subtraction, which cannot exceed len. Example: len 20, pos 0, content_len
        // 20: 20 - 0 - 8 = 12 < 20, so pos jumps to 28, past len, and the loop ends with that
        // packet dropped.
        if (len - pos - kPacketHeaderBytes < content_len) {
            pos += packet_len;
            continue;
        }
        try {
            // Example: a 20-byte buffer holding one header that announces 12 bytes enqueues bytes
            // 8..19 and moves pos to 20, which ends the loop. If copying throws, the error is
            // logged below and the split goes on with the next packet.
            out.enqueue(QByteArray(data + pos + kPacketHeaderBytes, content_len));
        } catch (const std::exception& e) {
            applog::Log(QStringLiteral("[%1]: Error: %2\n  pos=%3, content_len=%4\n  "
                                       "in_data=\"%5\"\nout_data=\"%6\"")
                            .arg(QLatin1String(kSplitterName), QString::fromUtf8(e.what()))
                            .arg(pos)
                            .arg(content_len)
                            .arg(QString::fromUtf8(buffer.mid(kPacketHeaderBytes)),
                                 QString::fromUtf8(buffer.mid(
                                     static_cast<qsizetype>(pos + kPacketHeaderBytes)))));
        } catch (...) {
            applog::Log(QStringLiteral("[%1]: Error: pos=%2, content_len=%3\n  "
                                       "in_data=\"%4\"\nout_data=\"%5\"")
                            .arg(QLatin1String(kSplitterName))
                            .arg(pos)
                            .arg(content_len)
                            .arg(QString::fromUtf8(buffer.mid(kPacketHeaderBytes)),
                                 QString::fromUtf8(buffer.mid(
                                     static_cast<qsizetype>(pos + kPacketHeaderBytes)))));
        }
        pos += packet_len;
    }
}

void CControlStreamReader::Append(const QByteArray& bytes, QQueue<QByteArray>& out) {
    // The new bytes join whatever earlier calls left, so pending_ starts at a packet boundary.
    pending_.append(bytes);
    const char* data = pending_.constData();
    const auto size = static_cast<uint64_t>(pending_.size());
    uint64_t pos = 0;
    // The magic is checked as soon as four bytes are there, before the header is complete, so a
    // corrupt stream is dropped without waiting for eight bytes.
    while (size - pos >= 4) {
        const uint32_t magic = ReadU32LE(data + pos);
        if (magic != kPacketMagicLE) {
            LogBadMagic(magic);
            pending_.clear();
            return;
        }
        // Example: five pending bytes with a good magic stop here and stay in pending_ for the
        // next call.
        if (size - pos < kPacketHeaderBytes)
            break;
        const uint32_t content_len = ReadU32BE(data + pos + 4);
        // Rejected before waiting for the body, so a garbled length cannot make pending_ grow
        // without limit.
        if (content_len > kMaxPayloadBytes) {
            applog::Log(QStringLiteral("[%1]: Packet length %2 is out of range, input dropped.")
                            .arg(QLatin1String(kSplitterName))
                            .arg(content_len));
            pending_.clear();
            return;
        }
        if (size - pos - kPacketHeaderBytes < content_len)
            break;
        out.enqueue(QByteArray(data + pos + kPacketHeaderBytes, content_len));
        pos += uint64_t{kPacketHeaderBytes} + content_len;
    }
    // Only the consumed prefix goes; a trailing partial packet moves to the front of pending_. The
    // early returns above empty pending_ instead.
    pending_.remove(0, static_cast<qsizetype>(pos));
}

}  // namespace cameraman

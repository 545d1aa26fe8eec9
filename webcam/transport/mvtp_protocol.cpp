/*
 * Turns received datagrams into receiver state. ParseDatagram splits a datagram into records,
 * widens and registers each numbered record's packet number in the packet window, then feeds frame
 * head and tail records to the video or audio MediaStream and routes the rest to handlers. The
 * connect reply sets the field widths, protocol mode and stream timescales that later parsing and
 * the feedback writer depend on, so records parsed before it use whatever widths_ held. Camera
 * request ids are recorded both to queue their acknowledgement and to skip the contents of
 * repeats. RunOutput and TakeFinished then move completed frames out of both streams.
 */
#include "webcam/transport/mvtp_protocol.h"

#include <algorithm>

#include "platform/byte_io.h"
#include "webcam/base/library_log.h"

namespace mvtp {

using transport::kLogError;
using transport::kLogWarning;
using transport::LibraryLog;

namespace {

// A session-start payload must be exactly the packet width plus these 12 bytes.
constexpr size_t kSessionStartTail = 12;  // session id (4) and 8 bytes the camera keeps
constexpr size_t kMaxSessionAcks = 512;

}  // namespace

// Both streams start with the timescales of a default ConnectInfo until a connect reply replaces
// them. ids_to_ack_ holds 1024 words, one bit for every 16-bit id.
ReceiverProtocol::ReceiverProtocol(std::string log_name, const ReceiverParameters& parameters)
    : log_name_(std::move(log_name)),
      parameters_(parameters),
      video_(log_name_, ConnectInfo{}.frame_rate_num),
      audio_(log_name_, ConnectInfo{}.sample_rate),
      ids_to_ack_(65536 / 64, 0) {
    stored_.reserve(64);
    // The reservation exceeds the cap because Housekeeping trims the queue only when it runs.
    session_acks_.reserve(kMaxSessionAcks + 64);
    seen_camera_ids_.reserve(64);
}

// A 2-byte header and 17 four-byte words make the request, and the static_assert ties their count
// to kConnectRequestSize. The first three words fill offsets 2 to 13, and the final 1 sits at
// offsets 66 to 69.
std::array<uint8_t, kConnectRequestSize> ReceiverProtocol::BuildConnectRequest(
    uint32_t connection_number) const {
    // Offsets 14..65 carry the parameters in the order the camera reads them.
    const uint32_t words[] = {
        kConnectRequestWord,
        kMagicUdp1,
        connection_number,
        parameters_[0],
        1,
        parameters_[6],
        parameters_[2],
        parameters_[3],
        parameters_[5],
        parameters_[1],
        parameters_[8],
        parameters_[9],
        parameters_[10],
        parameters_[11],
        parameters_[12],
        parameters_[13],
        1,
    };
    static_assert(2 + sizeof(words) == kConnectRequestSize, "connect request layout");
    std::array<uint8_t, kConnectRequestSize> request{};
    request[0] = kConnectRequest;
    // The length byte counts only the bytes after the header.
    request[1] = kConnectRequestSize - 2;
    size_t offset = 2;
    for (const uint32_t w : words) {
        PutNumber(&request[offset], w, 4);
        offset += 4;
    }
    return request;
}

void ReceiverProtocol::ParseDatagram(const uint8_t* data, size_t size, int64_t now_ns,
                                     Events* events) {
    platform::ByteReader reader(data, size);
    // A record needs at least a header byte and a length byte, so a single trailing byte is
    // ignored.
    while (reader.remaining() >= 2) {
        uint8_t header = 0;
        reader.ReadU8(&header);
        const uint8_t type = header & kTypeMask;
        const uint8_t stream = (header >> kStreamShift) & kStreamMask;
        uint64_t wire_packet = 0;
        // Types at or above kFirstNumberedType carry a packet number between the header and the
        // length. Reading that number past the end stops the whole datagram.
        if (type >= kFirstNumberedType && !ReadNumber(reader, widths_.packet, &wire_packet))
            return;
        uint32_t length = 0;
        if (header & kLongLength) {
            uint16_t long_length = 0;
            if (!reader.ReadU16(&long_length))
                return;
            length = long_length;
        } else {
            uint8_t short_length = 0;
            if (!reader.ReadU8(&short_length))
                return;
            length = short_length;
        }
        if (reader.remaining() < length)
            return;  // a lying length ends the datagram
        // payload points into the caller's buffer and is used only during this call.
        const uint8_t* payload = reader.current();
        reader.Skip(length);

        bool recovered = false;
        uint64_t packet = 0;
        if (type >= kFirstNumberedType) {
            packet = packet_numbers_.Extend(wire_packet, widths_.packet);
            const PacketWindow::Arrival arrival = packets_.OnArrival(packet, now_ns);
            // arrival.first is false for a duplicate, so the counters count each packet once.
            // recovered is still passed on for a duplicate of a requested packet.
            if (arrival.first) {
                ++counters_.packets_received;
                // Counted once: a duplicate of a resent packet recovers nothing more.
                if (arrival.was_requested)
                    ++counters_.packets_recovered;
            }
            recovered = arrival.was_requested;
        }
        switch (type) {
            case kVideoHead:
            case kVideoKeyHead:
                counters_.video_payload_bytes +=
                    video_.OnHead(payload, length, widths_, stream + 1u, packet, recovered,
                                  type == kVideoKeyHead, now_ns);
                break;
            case kAudioHead:
                counters_.audio_payload_bytes += audio_.OnHead(
                    payload, length, widths_, stream + 1u, packet, recovered, false, now_ns);
                break;
            case kVideoTail:
                counters_.video_payload_bytes += video_.OnTail(payload, length, widths_, recovered);
                break;
            case kAudioTail:
                counters_.audio_payload_bytes += audio_.OnTail(payload, length, widths_, recovered);
                break;
            default:
                HandleRecord(type, stream, payload, length, now_ns, events);
                break;
        }
    }
}

void ReceiverProtocol::HandleRecord(uint8_t type, uint8_t stream, const uint8_t* payload,
                                    size_t length, int64_t now_ns, Events* events) {
    switch (type) {
        case kConnectReply:
            HandleConnectReply(payload, length, events);
            break;
        case kSessionStart:
            HandleSessionStart(stream, payload, length);
            break;
        case kStatistics:
            // The camera's kStatistics records carry frame marks, not statistics.
            HandleFrameMarks(stream, payload, length, now_ns);
            break;
        case kConfirm:
            HandleCameraConfirm(stream, payload, length, now_ns);
            break;
        default:
            break;  // other types are skipped
    }
}

void ReceiverProtocol::HandleConnectReply(const uint8_t* payload, size_t length, Events* events) {
    // Once connected, the reply's contents are ignored and only the acknowledgement is sent again.
    if (connected_) {
        // The camera did not hear our acknowledgement.
        events->send_connect_ack = true;
        return;
    }
    platform::ByteReader reader(payload, length);
    uint32_t flags = 0;
    uint32_t magic = 0;
    if (!reader.ReadU32(&flags) || !reader.ReadU32(&magic)) {
        LibraryLog(kLogWarning, "%s:: Invalid OrvoUDP connect reply size %zu", log_name_.c_str(),
                   length);
        return;
    }
    if (magic != kMagicUdp1) {
        LibraryLog(kLogError, "%s:: Invalid OrvoUDP version %X", log_name_.c_str(), magic);
        return;
    }
    // Read everything first: a reply that fails a check changes nothing.
    uint32_t values[11] = {};
    // Each set flag bit from 1 to 10 adds one u32, read in bit order into the same index. For
    // example, flags with bits 1 and 3 set fill values[1] and then values[3].
    for (unsigned bit = 1; bit <= 10; ++bit) {
        if (!(flags & (1u << bit)))
            continue;
        if (!reader.ReadU32(&values[bit])) {
            LibraryLog(kLogWarning, "%s:: Invalid OrvoUDP connect reply size %zu",
                       log_name_.c_str(), length);
            return;
        }
    }
    // Parsing into a copy leaves widths_ unchanged if a later check fails.
    FieldWidths widths = widths_;
    if ((flags & kFlagWidths) && !FieldWidths::FromPacked(values[1], &widths)) {
        LibraryLog(kLogError, "%s:: Unsupported OrvoUDP field widths %X", log_name_.c_str(),
                   values[1]);
        return;
    }
    ConnectInfo info;
    if (flags & kFlagVideoFormat)
        info.format = values[2];
    if (flags & kFlagFrameRateNum)
        info.frame_rate_num = values[3];
    if (flags & kFlagFrameRateDen)
        info.frame_rate_den = values[4];
    if (flags & kFlagSampleRate)
        info.sample_rate = values[6];
    if (flags & kFlagSampleRateDen)
        info.sample_rate_den = values[7];
    if (flags & kFlagChannels)
        info.channels = static_cast<uint8_t>(values[8]);
    // Both become timescales that timing arithmetic divides by.
    if (info.frame_rate_num == 0 || info.sample_rate == 0) {
        LibraryLog(kLogError, "%s:: Invalid OrvoUDP rates %u %u", log_name_.c_str(),
                   info.frame_rate_num, info.sample_rate);
        return;
    }
    widths_ = widths;
    if (flags & kFlagProtocolMode)
        protocol_mode_ = static_cast<ProtocolMode>(values[9]);
    if (flags & kFlagStatistics)
        statistics_flag_ = values[10];
    // An unsupported format still connects, but it is stored as refused and raises wrong_format.
    if (info.format != kFormatH264 && info.format != kFormatH265) {
        events->wrong_format = true;
        info.format = kFormatRefused;
    }
    connect_info_ = info;
    // The timescales are set only after both rates have been checked to be non-zero.
    video_.setTimescale(info.frame_rate_num);
    audio_.setTimescale(info.sample_rate);
    connected_ = true;
    events->connected = true;
    events->send_connect_ack = true;
}

void ReceiverProtocol::HandleSessionStart(uint8_t stream, const uint8_t* payload, size_t length) {
    // A record of any other length is ignored and gets no acknowledgement.
    if (length != widths_.packet + kSessionStartTail)
        return;
    platform::ByteReader reader(payload, length);
    uint64_t wire_first = 0;
    uint32_t session_id = 0;
    // These reads cannot run short, because the exact length was checked above.
    ReadNumber(reader, widths_.packet, &wire_first);
    reader.ReadU32(&session_id);
    const uint64_t first = packet_numbers_.Extend(wire_first, widths_.packet);

    // Acknowledged every time: the camera repeats the record until it hears us.
    SessionAck ack;
    ack.session_id = session_id;
    ack.stream = stream;
    // The sorted insert skips a duplicate, so repeats queue one ack until it is written. A repeat
    // that arrives after the ack was sent queues a new one.
    const auto it = std::lower_bound(session_acks_.begin(), session_acks_.end(), ack);
    if (it == session_acks_.end() || !(*it == ack))
        session_acks_.insert(it, ack);

    MediaStream& media = stream == 0 ? video_ : audio_;
    media.AddSession(first, session_id);
    // Tells the packet window that numbering for this session starts at first.
    packets_.ExpectFrom(first);
}

// Always queues the id for acknowledgement, because the camera repeats until it hears one. The
// bitmap count grows only when the bit was clear. Returns true when the id is already in
// seen_camera_ids_, and callers then skip the record's contents.
bool ReceiverProtocol::NoteCameraRequest(uint16_t id, int64_t now_ns) {
    uint64_t& word = ids_to_ack_[id / 64];
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (!(word & bit)) {
        word |= bit;
        ++ids_to_ack_count_;
    }
    const auto it = std::lower_bound(
        seen_camera_ids_.begin(), seen_camera_ids_.end(), id,
        [](const std::pair<uint16_t, int64_t>& e, uint16_t v) { return e.first < v; });
    if (it != seen_camera_ids_.end() && it->first == id)
        return true;
    seen_camera_ids_.insert(it, {id, now_ns});
    return false;
}

void ReceiverProtocol::HandleFrameMarks(uint8_t stream, const uint8_t* payload, size_t length,
                                        int64_t now_ns) {
    if (stream != 0 || length < 2)
        return;
    platform::ByteReader reader(payload, length);
    uint16_t id = 0;
    reader.ReadU16(&id);
    if (NoteCameraRequest(id, now_ns))
        return;
    for (;;) {
        uint64_t wire_frame = 0;
        uint16_t value = 0;
        // Each mark is a frame number at the frame width followed by a u16. A partial trailing
        // entry is ignored.
        if (reader.remaining() < widths_.frame + 2u)
            break;
        ReadNumber(reader, widths_.frame, &wire_frame);
        reader.ReadU16(&value);
        video_.ApplyMark(video_.frameNumbers().Extend(wire_frame, widths_.frame), value);
    }
}

void ReceiverProtocol::HandleCameraConfirm(uint8_t stream, const uint8_t* payload, size_t length,
                                           int64_t now_ns) {
    platform::ByteReader reader(payload, length);
    if (protocol_mode_ == ProtocolMode::kAcknowledged) {
        // On stream 1 the camera lists our request ids it received, and removing them stops their
        // repeats. A stream-0 record instead lists runs of packet numbers under the camera's own
        // request id.
        if (stream == 1) {
            uint16_t id = 0;
            while (reader.ReadU16(&id))
                RemoveStoredRequest(id);
            return;
        }
        if (stream != 0 || length < 2)
            return;
        uint16_t id = 0;
        reader.ReadU16(&id);
        if (NoteCameraRequest(id, now_ns))
            return;
        while (reader.remaining() >= widths_.packet + 1u) {
            uint64_t wire_first = 0;
            uint8_t count_minus_one = 0;
            ReadNumber(reader, widths_.packet, &wire_first);
            reader.ReadU8(&count_minus_one);
            const uint64_t first = packet_numbers_.Extend(wire_first, widths_.packet);
            // k is 64-bit, so a count byte of 255 ends after 256 packets. An 8-bit k could never
            // exceed 255 and would loop forever.
            for (uint64_t k = 0; k <= count_minus_one; ++k)
                packets_.Unrequest(first + k);
        }
        return;
    }
    if (protocol_mode_ == ProtocolMode::kPlain) {
        if (stream == 0) {
            uint64_t wire = 0;
            // Plain mode reads each number at the frame width and widens it with Peek rather than
            // Extend.
            while (ReadNumber(reader, widths_.frame, &wire)) {
                packets_.Unrequest(packet_numbers_.Peek(wire, widths_.frame));
            }
        } else {
            uint16_t id = 0;
            while (reader.ReadU16(&id))
                RemoveStoredRequest(id);
        }
    }
}

// Both streams use the same latency and key-latency parameters.
void ReceiverProtocol::RunOutput(int64_t now_ns) {
    video_.RunOutput(now_ns, parameters_[kLatencyMs], parameters_[kKeyLatencyMs]);
    audio_.RunOutput(now_ns, parameters_[kLatencyMs], parameters_[kKeyLatencyMs]);
}

void ReceiverProtocol::TakeFinished(std::vector<FinishedFrame>* video,
                                    std::vector<FinishedFrame>* audio) {
    video_.TakeFinished(video);
    audio_.TakeFinished(audio);
}

// Copies the per-stream lost and recovered frame counts into one value.
FrameCounters ReceiverProtocol::frameCounters() const {
    FrameCounters c;
    c.audio_lost = audio_.framesLost();
    c.video_lost = video_.framesLost();
    c.audio_recovered = audio_.framesRecovered();
    c.video_recovered = video_.framesRecovered();
    return c;
}

}  // namespace mvtp

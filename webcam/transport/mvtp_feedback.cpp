// The receiver's side of the conversation: one datagram a cycle, and the
// housekeeping that keeps the bookkeeping small.
//
// Datagram (at most 1452 bytes), records in this order:
//   session acks      (stream << 5) | 4, 4, session id (u32)             one per new session
//   mode 1: Resend    7, len, request id (u16), runs {first (B), count-1 (u8)}
//           req acks  0x28, len, camera request ids (u16 each)
//           Confirm   8, len, request id (u16), runs {first (B), count-1 (u8)}
//           Repeat    stored Resend/Confirm records, unchanged
//           Statistics 5, 56, mask 63 (u32), 0 (u32), six u64 counters
//   mode 0: Resend    7, len, request id (u16), first (B), offsets from first (u8 each)
//           Repeat
// A payload above 255 bytes sets the header's bit 7 and takes a 2-byte length.

#include <algorithm>
#include <cstring>

#include "webcam/base/library_log.h"
#include "webcam/transport/mvtp_protocol.h"

namespace mvtp {

using transport::TraceStream;

namespace {

// A run stores its count minus one in a single byte, so one run covers at most 256 consecutive
// packet numbers. For example, 300 missing in a row become a run of 256 and a run of 44.
constexpr size_t kMaxRunLength = 256;  // count byte 255
// A 4-byte mask, a 4-byte zero word and six 8-byte counters make 4 + 4 + 48 = 56. The mask 63 sets
// the low six bits, one for each counter written.
constexpr size_t kStatisticsPayload = 56;
constexpr uint32_t kStatisticsFieldMask = 63;
// Housekeeping drops entries from the front of the queued session acks once they exceed this
// count.
constexpr size_t kMaxSessionAcks = 512;

// A record header is the type byte plus a length byte. A payload above kMaxShortPayload needs a
// two-byte length, which makes three header bytes.
size_t HeaderBytes(size_t payload) {
    return payload > kMaxShortPayload ? 3 : 2;
}

// Widening to int64_t before multiplying keeps large intervals from overflowing. For example, 5000
// ms is 5,000,000,000 ns, which is more than 32 bits hold.
int64_t MsToNs(uint32_t ms) {
    return int64_t{ms} * 1000000;
}

}  // namespace

// Counts the record header as well as the payload, and the header size itself depends on the
// payload length.
bool ReceiverProtocol::Fits(const Datagram& d, size_t payload) {
    return payload + HeaderBytes(payload) <= d.free();
}

// Copies a payload that the caller has already staged in scratch_ and placed behind a fresh
// header. Callers check Fits before calling, because this method writes without checking room.
void ReceiverProtocol::EmitRecord(Datagram* d, uint8_t type, uint8_t stream,
                                  size_t payload_length) {
    uint8_t* out = d->data + d->length;
    uint8_t header = static_cast<uint8_t>(type | (stream << kStreamShift));
    size_t at = 0;
    if (payload_length > kMaxShortPayload) {
        out[at++] = header | kLongLength;
        PutNumber(out + at, payload_length, 2);
        at += 2;
    } else {
        out[at++] = header;
        out[at++] = static_cast<uint8_t>(payload_length);
    }
    std::memcpy(out + at, scratch_.data(), payload_length);
    d->length += at + payload_length;
}

// Keeps a copy of the whole emitted record, header included, under the current next_request_id_,
// then advances the id. Writers read next_request_id_ into the payload before calling, so the
// stored id matches the id on the wire. stored_ stays sorted by id for the binary searches.
void ReceiverProtocol::StoreRequest(const uint8_t* record, size_t length, int64_t now_ns) {
    StoredRequest request;
    request.id = next_request_id_;
    request.length = static_cast<uint16_t>(length);
    request.created_ns = now_ns;
    request.last_sent_ns = now_ns;
    std::memcpy(request.bytes.data(), record, length);
    const auto it = std::lower_bound(stored_.begin(), stored_.end(), request.id,
                                     [](const StoredRequest& r, uint16_t id) { return r.id < id; });
    if (it != stored_.end() && it->id == request.id) {
        *it = request;  // an identifier 65,536 requests old: that request is long dead
    } else {
        stored_.insert(it, request);
    }
    ++next_request_id_;
}

// Runs when the camera acknowledges one of our ids, so that request stops being repeated. An id
// that is not stored is ignored.
void ReceiverProtocol::RemoveStoredRequest(uint16_t id) {
    const auto it = std::lower_bound(stored_.begin(), stored_.end(), id,
                                     [](const StoredRequest& r, uint16_t v) { return r.id < v; });
    if (it != stored_.end() && it->id == id)
        stored_.erase(it);
}

// Session acks go first, then new Resend and Confirm records, then Repeat, and Statistics takes
// whatever room is left. A record stored this cycle has last_sent_ns equal to now, so with a
// nonzero repeat interval it is not repeated in the same datagram. Any other mode sends only
// session acks.
size_t ReceiverProtocol::BuildDatagram(int64_t now_ns, uint8_t* out) {
    Datagram d;
    d.data = out;
    WriteSessionAcks(&d);
    if (protocol_mode_ == ProtocolMode::kAcknowledged) {
        WriteResend(&d, now_ns);
        WriteRequestAcks(&d);
        WriteConfirm(&d, now_ns);
        WriteRepeat(&d, now_ns);
        WriteStatistics(&d, now_ns);
    } else if (protocol_mode_ == ProtocolMode::kPlain) {
        WriteResendMode0(&d, now_ns);
        WriteRepeat(&d, now_ns);
    }
    return d.length;
}

void ReceiverProtocol::WriteSessionAcks(Datagram* d) {
    size_t written = 0;
    // Each ack is 6 bytes. Only written acks are erased, so any that did not fit wait for the next
    // datagram.
    while (written < session_acks_.size() && d->length + 6 < kMaxOutgoingDatagram) {
        const SessionAck& ack = session_acks_[written++];
        uint8_t* p = d->data + d->length;
        p[0] = static_cast<uint8_t>((ack.stream << kStreamShift) | kSessionStart);
        p[1] = 4;
        PutNumber(p + 2, ack.session_id, 4);
        d->length += 6;
    }
    session_acks_.erase(session_acks_.begin(),
                        session_acks_.begin() + static_cast<std::ptrdiff_t>(written));
}

// Each pass of the outer loop writes one Resend record under a new id. The loop asks
// CollectMissing again on every pass and ends when nothing is reported or the datagram is nearly
// full.
void ReceiverProtocol::WriteResend(Datagram* d, int64_t now_ns) {
    const unsigned b = widths_.packet;
    while (d->length + 10 < kMaxOutgoingDatagram && packets_.HasReceived()) {
        const size_t n = packets_.CollectMissing(missing_.data(), missing_.size());
        if (n == 0)
            return;
        // b + 5 bytes is the smallest Resend: a 2-byte header, a 2-byte id, a b-byte first number
        // and one count byte.
        if (d->free() < b + 5)
            return;
        const uint16_t id = next_request_id_;
        PutNumber(scratch_.data(), id, 2);
        size_t payload = 2;
        size_t i = 0;
        if (transport::TraceEnabled()) {
            TraceStream() << log_name_ << ": Resend: [" << id << "]\n";
        }
        while (i < n) {
            const uint64_t first = missing_[i];
            size_t count = 1;
            // A run grows while the next missing number is consecutive. For example, missing 10,
            // 11, 12, 15 give runs (10, count byte 2) and (15, count byte 0).
            while (i + count < n && count < kMaxRunLength && missing_[i + count] == first + count) {
                ++count;
            }
            const size_t grown = payload + b + 1;
            // The run that does not fit is neither written nor marked requested, so its numbers
            // stay missing for a later pass or cycle.
            if (grown > kMaxRequestPayload || !Fits(*d, grown))
                break;
            PutNumber(scratch_.data() + payload, first, b);
            scratch_[payload + b] = static_cast<uint8_t>(count - 1);
            payload = grown;
            for (size_t k = 0; k < count; ++k)
                packets_.MarkRequested(first + k, now_ns);
            counters_.packets_requested += count;
            i += count;
        }
        if (payload == 2)
            return;  // cannot happen with B + 5 bytes free; never send an empty Resend
        const size_t start = d->length;
        EmitRecord(d, kResend, 0, payload);
        // The stored copy includes the header, so Repeat can send it again byte for byte.
        StoreRequest(d->data + start, d->length - start, now_ns);
    }
}

// Mode 0 writes one full first number followed by one-byte offsets. A record therefore only
// reaches numbers within 255 of its first. For example, missing 100, 103, 400 give first 100 with
// offset 3, and 400 starts the next record.
void ReceiverProtocol::WriteResendMode0(Datagram* d, int64_t now_ns) {
    const unsigned b = widths_.packet;
    while (d->length + 10 < kMaxOutgoingDatagram && packets_.HasReceived()) {
        const size_t n = packets_.CollectMissing(missing_.data(), missing_.size());
        if (n == 0)
            return;
        if (d->free() < b + 6)
            return;
        const uint16_t id = next_request_id_;
        const uint64_t first = missing_[0];
        PutNumber(scratch_.data(), id, 2);
        PutNumber(scratch_.data() + 2, first, b);
        size_t payload = 2 + b;
        packets_.MarkRequested(first, now_ns);
        ++counters_.packets_requested;
        if (transport::TraceEnabled()) {
            TraceStream() << log_name_ << ": Get Confirm0 Resend: [" << id << "]\n";
        }
        for (size_t i = 1; i < n; ++i) {
            const uint64_t offset = missing_[i] - first;
            if (offset > 255)
                break;  // one byte says how far from the first
            if (payload + 1 > kMaxRequestPayload || !Fits(*d, payload + 1))
                break;
            scratch_[payload++] = static_cast<uint8_t>(offset);
            packets_.MarkRequested(missing_[i], now_ns);
            ++counters_.packets_requested;
        }
        const size_t start = d->length;
        EmitRecord(d, kResend, 0, payload);
        StoreRequest(d->data + start, d->length - start, now_ns);
    }
}

// Camera request ids waiting for acknowledgement sit in a bitmap with one bit per 16-bit id, and
// they are written lowest first. A bit is cleared only once its id is written, so ids that do not
// fit stay for the next datagram.
void ReceiverProtocol::WriteRequestAcks(Datagram* d) {
    // Four bytes is a 2-byte header plus one 2-byte id.
    if (ids_to_ack_count_ == 0 || d->free() < 4)
        return;
    size_t payload = 0;
    bool full = false;
    for (size_t w = 0; w < ids_to_ack_.size() && ids_to_ack_count_ > 0 && !full; ++w) {
        while (ids_to_ack_[w] != 0) {
            if (payload + 2 > kMaxRequestPayload || !Fits(*d, payload + 2)) {
                full = true;
                break;
            }
            // The lowest set bit gives the id, w * 64 + bit. For example, word 3 bit 5 is id 197.
            const unsigned bit = static_cast<unsigned>(__builtin_ctzll(ids_to_ack_[w]));
            PutNumber(scratch_.data() + payload, w * 64 + bit, 2);
            payload += 2;
            ids_to_ack_[w] &= ids_to_ack_[w] - 1;  // lowest waiting identifier written
            --ids_to_ack_count_;
        }
    }
    if (payload != 0)
        EmitRecord(d, kConfirm, 1, payload);
}

// An otherwise empty datagram skips Confirm until the confirm interval has passed since the last
// finished round. When other records are already going out, confirms ride along regardless of the
// interval.
void ReceiverProtocol::WriteConfirm(Datagram* d, int64_t now_ns) {
    const unsigned b = widths_.packet;
    if (d->length == 0 && confirm_sent_ &&
        now_ns - last_confirm_ns_ < MsToNs(parameters_[kConfirmIntervalMs])) {
        return;
    }
    // When no Confirm fits, the interval timer still restarts if nothing is waiting to be
    // confirmed.
    if (d->free() <= 8) {
        if (packets_.ToConfirmCount() == 0) {
            last_confirm_ns_ = now_ns;
            confirm_sent_ = true;
        }
        return;
    }
    while (packets_.ToConfirmCount() > 0 && d->free() >= b + 5) {
        const uint16_t id = next_request_id_;
        PutNumber(scratch_.data(), id, 2);
        size_t payload = 2;
        uint64_t first = 0;
        // ClearToConfirm removes each written run, so the next FirstToConfirm moves past it. The
        // inner loop ends when nothing is left or a run does not fit.
        while (packets_.FirstToConfirm(&first)) {
            size_t count = 1;
            while (count < kMaxRunLength && packets_.IsToConfirm(first + count))
                ++count;
            const size_t grown = payload + b + 1;
            if (grown > kMaxRequestPayload || !Fits(*d, grown))
                break;
            PutNumber(scratch_.data() + payload, first, b);
            scratch_[payload + b] = static_cast<uint8_t>(count - 1);
            payload = grown;
            for (size_t k = 0; k < count; ++k)
                packets_.ClearToConfirm(first + k);
        }
        if (payload == 2)
            break;
        if (transport::TraceEnabled()) {
            TraceStream() << log_name_ << ": Confirm: [" << id << "]\n";
        }
        const size_t start = d->length;
        EmitRecord(d, kConfirm, 0, payload);
        StoreRequest(d->data + start, d->length - start, now_ns);
    }
    // The timer restarts only once everything is confirmed, so a backlog keeps Confirm going out
    // every cycle.
    if (packets_.ToConfirmCount() == 0) {
        last_confirm_ns_ = now_ns;
        confirm_sent_ = true;
    }
}

// Records are repeated whole, never split. One that does not fit is skipped, while smaller records
// after it may still go out.
void ReceiverProtocol::WriteRepeat(Datagram* d, int64_t now_ns) {
    const int64_t interval = MsToNs(parameters_[kRepeatIntervalMs]);
    for (StoredRequest& request : stored_) {
        if (now_ns - request.last_sent_ns < interval)
            continue;
        if (request.length > d->free())
            continue;
        std::memcpy(d->data + d->length, request.bytes.data(), request.length);
        d->length += request.length;
        request.last_sent_ns = now_ns;
        if (transport::TraceEnabled()) {
            TraceStream() << log_name_ << ": Repeat: (" << request.id << ")\n";
        }
    }
}

// Writes its short header and payload straight into the datagram, without scratch_. The six
// counters are running totals since the protocol was created.
void ReceiverProtocol::WriteStatistics(Datagram* d, int64_t now_ns) {
    if (statistics_flag_ == 0 || d->free() < kStatisticsPayload + 2)
        return;
    if (statistics_sent_ &&
        now_ns - last_statistics_ns_ < MsToNs(parameters_[kStatisticsIntervalMs])) {
        return;
    }
    uint8_t* p = d->data + d->length;
    p[0] = kStatistics;
    p[1] = kStatisticsPayload;
    const uint64_t values[] = {counters_.packets_received,    counters_.packets_lost,
                               counters_.packets_recovered,   counters_.packets_requested,
                               counters_.audio_payload_bytes, counters_.video_payload_bytes};
    PutNumber(p + 2, kStatisticsFieldMask, 4);
    PutNumber(p + 6, 0, 4);
    for (size_t i = 0; i < 6; ++i)
        PutNumber(p + 10 + 8 * i, values[i], 8);
    d->length += kStatisticsPayload + 2;
    last_statistics_ns_ = now_ns;
    statistics_sent_ = true;
    if (transport::TraceEnabled()) {
        TraceStream() << log_name_ << ": Get Statistics: [" << counters_.packets_received << "]\n";
    }
}

void ReceiverProtocol::Housekeeping(int64_t now_ns) {
    audio_.Trim();
    video_.Trim();

    // life is the latency parameter in nanoseconds. For example, 200 ms gives 200,000,000 ns, and
    // stored requests older than that are dropped without further repeats.
    const int64_t life = MsToNs(parameters_[kLatencyMs]);
    stored_.erase(std::remove_if(stored_.begin(), stored_.end(),
                                 [&](const StoredRequest& r) {
                                     if (now_ns - r.created_ns <= life)
                                         return false;
                                     if (transport::TraceEnabled()) {
                                         TraceStream()
                                             << log_name_ << ":: Not confirmed:[" << r.id << "]\n";
                                     }
                                     return true;
                                 }),
                  stored_.end());

    // Packet numbers that leave the window while still missing are counted as lost, whether they
    // aged out or were evicted.
    counters_.packets_lost += packets_.ForgetOlderThan(now_ns - life);
    counters_.packets_lost += packets_.TakeEvictedMissing();

    // Every old identifier goes, not only a run from the lowest: after the
    // camera's identifiers wrap, a young low one must not keep old high ones
    // alive until their reuse is taken for a repeat.
    const int64_t id_memory = 4 * life;
    seen_camera_ids_.erase(std::remove_if(seen_camera_ids_.begin(), seen_camera_ids_.end(),
                                          [&](const std::pair<uint16_t, int64_t>& e) {
                                              return now_ns - e.second > id_memory;
                                          }),
                           seen_camera_ids_.end());

    // session_acks_ is sorted by ack rather than by arrival, so the entries dropped are the lowest
    // in that order.
    if (session_acks_.size() > kMaxSessionAcks) {
        session_acks_.erase(session_acks_.begin(),
                            session_acks_.begin() + static_cast<std::ptrdiff_t>(
                                                        session_acks_.size() - kMaxSessionAcks));
    }
}

}  // namespace mvtp

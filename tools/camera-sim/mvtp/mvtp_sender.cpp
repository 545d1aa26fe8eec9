/*
 * Simulates the camera end of an MVTP link on one UDP socket, driven by one loop on the sender's
 * own thread. The loop drains incoming datagrams and moves through connect request, connect reply,
 * the receiver's empty reply and a session start per stream. It then paces source frames into
 * numbered records. Each numbered record is kept in a ring indexed by packet number so Resend
 * records can be answered. Camera requests (mode 1 resend confirms and key frame marks) are
 * repeated until the receiver's stream 1 Confirm names their identifier or they age out. Counters
 * live in stats_ on the sender thread and are copied under stats_mutex_ into published_ once per
 * pass, and every outgoing datagram passes through the LinkImpairment.
 */
#include "tools/camera-sim/mvtp/mvtp_sender.h"

#include "tools/camera-sim/mvtp/adts_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/byte_io.h"
#include "platform/net.h"
#include "platform/thread_name.h"
#include "webcam/transport/mvtp_wire.h"

namespace camera_sim {

namespace net = platform::net;

namespace {

// One millisecond in nanoseconds, so the constants below are millisecond counts on the Now()
// clock.
constexpr int64_t kMs = 1000000;
constexpr int64_t kConnectReplyRetryNs = 200 * kMs;
constexpr int64_t kSessionStartRetryNs = 100 * kMs;
constexpr int64_t kRequestRepeatNs = 50 * kMs;
constexpr int64_t kRequestLifeNs = 450 * kMs;
// A Resend identifier not heard for this long is forgotten, so a later reuse of it counts as new.
constexpr int64_t kSeenIdMemoryNs = 2000 * kMs;
// Datagrams the link holds back are flushed only after this long with nothing transmitted.
constexpr int64_t kReorderFlushNs = 20 * kMs;
// A packet stays resendable only until the number kHistoryPackets higher overwrites its slot.
constexpr size_t kHistoryPackets = 1 << 15;  // resendable packets kept
constexpr size_t kMaxIncoming = 2048;

// Monotonic steady_clock time in nanoseconds; only differences between readings are used.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Keeps the low 8*width bits; width 8 or more returns all ones and avoids an undefined 64-bit
// shift. Example: width 2 gives 0xFFFF.
uint64_t Mask(unsigned width) {
    return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
}

// One record: header, packet number (numbered types), length, payload.
std::vector<uint8_t> Record(uint8_t type, uint8_t stream_bits, const uint64_t* packet,
                            unsigned packet_width, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    out.reserve(payload.size() + 16);
    // Payloads longer than kMaxShortPayload set kLongLength in the header and get a two-byte
    // length, others a one-byte length.
    const bool long_length = payload.size() > mvtp::kMaxShortPayload;
    out.push_back(static_cast<uint8_t>(type | (stream_bits << mvtp::kStreamShift) |
                                       (long_length ? mvtp::kLongLength : 0)));
    // Only numbered types pass a packet pointer; with null the number field is left out entirely.
    if (packet != nullptr)
        mvtp::AppendNumber(&out, *packet, packet_width);
    mvtp::AppendNumber(&out, payload.size(), long_length ? 2 : 1);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Smallest byte count from 1 to 4 that holds size, e.g. 300 gives 2; SendFrame puts this count
// minus one into the head record's stream bits.
unsigned SizeFieldBytes(size_t size) {
    if (size <= 0xFF)
        return 1;
    if (size <= 0xFFFF)
        return 2;
    if (size <= 0xFFFFFF)
        return 3;
    return 4;
}

}  // namespace

// Only Run's thread touches the state, except published_, pending_format_ and format_pending_,
// which are shared with other threads under stats_mutex_.
class CMvtpSender::Engine {
public:
    explicit Engine(MvtpSenderOptions options);
    // CMvtpSender joins the thread in its destructor body before engine_ is destroyed, so the
    // socket is never closed under a running loop.
    ~Engine() { net::CloseSocket(fd_); }

    uint16_t port() const { return port_; }
    void Run(const std::atomic<bool>& stop, std::atomic<bool>* finished);
    MvtpSenderStats Stats() const {
        transport::MutexLock lock(stats_mutex_);
        return published_;
    }

private:
    // Index 0 is video, 1 audio. first_packet is the number announced in the session start, and
    // start_ns or camera_start_ticks anchor pacing once acked. next_fragment counts fragments
    // across all frames of the stream.
    struct StreamState {
        uint32_t session_id = 0;
        uint64_t first_packet = 0;
        bool acked = false;
        int64_t last_start_sent_ns = 0;
        int64_t start_ns = 0;
        int64_t camera_start_ticks = 0;  // with a camera clock
        uint64_t next_frame = 0;
        uint64_t next_fragment = 0;
        bool done = false;
    };
    // A camera request record kept for repeating until the receiver acknowledges its id or it is
    // older than kRequestLifeNs.
    struct OutstandingRequest {
        uint16_t id = 0;
        std::vector<uint8_t> record;
        int64_t created_ns = 0;
        int64_t last_sent_ns = 0;
    };

    void ResetConnection(uint32_t connection_number, const net::SocketAddress& peer);
    void HandleDatagram(const uint8_t* data, size_t size, const net::SocketAddress& from,
                        int64_t now);
    void HandleResend(const uint8_t* payload, size_t length, int64_t now);
    void SendConnectReply(int64_t now);
    void SendSessionStart(unsigned stream, int64_t now);
    void SendDueFrames(int64_t now, std::atomic<bool>* finished);
    void SendFrame(unsigned stream, uint64_t index, uint64_t timestamp, const SourceFrame& frame);
    // Restarts the encoded source when a new format is pending.
    void ApplyPendingFormat();
    void SendFrameMark(uint64_t frame_number, int64_t now);
    void SendCameraRequest(std::vector<uint8_t> record, int64_t now);
    void RepeatRequests(int64_t now);
    // Media records get a packet number and are kept for resends.
    void SendNumbered(uint8_t type, uint8_t stream_bits, const std::vector<uint8_t>& payload);
    void SendDatagram(const std::vector<uint8_t>& bytes);
    void Transmit(const std::vector<uint8_t>& bytes);
    bool WidenPacket(uint64_t wire, unsigned width, uint64_t* number) const;
    void Publish();

    MvtpSenderOptions options_;
    MvtpWidths widths_;
    uint32_t mode_ = 0;
    uint32_t frame_rate_num_ = 30000;
    uint32_t frame_rate_den_ = 1001;
    uint32_t sample_rate_ = 48000;
    std::unique_ptr<IFrameSource> source_;
    LinkImpairment link_;

    int fd_ = -1;
    uint16_t port_ = 0;
    net::SocketAddress peer_;
    bool have_peer_ = false;
    uint32_t connection_number_ = 0;
    // kReplied waits for the receiver's empty connect reply; kStreaming follows it. Nothing
    // returns to kIdle: a new connection number goes back to kReplied.
    enum class Phase { kIdle, kReplied, kStreaming } phase_ = Phase::kIdle;
    int64_t reply_sent_ns_ = 0;
    int64_t last_transmit_ns_ = 0;

    // Starts at 1; WidenPacket treats next_packet_ - 1 as the newest number sent.
    uint64_t next_packet_ = 1;
    StreamState streams_[2];
    // Parallel rings; history_numbers_ starts all ones so no slot matches a packet until it is
    // written.
    std::vector<std::vector<uint8_t>> history_;
    std::vector<uint64_t> history_numbers_;
    std::vector<OutstandingRequest> outstanding_;
    // Wraps at 16 bits and is not reset between connections.
    uint16_t next_request_id_ = 0;
    // Resend identifier mapped to the last time it arrived.
    std::map<uint16_t, int64_t> seen_resends_;

    MvtpSenderStats stats_;  // sender thread
    mutable transport::Mutex stats_mutex_;
    MvtpSenderStats published_ ORVO_GUARDED_BY(stats_mutex_);

public:
    struct EncodedFormat {
        int width = 0;
        int height = 0;
        uint32_t bitrate_kbps = 0;
    };
    // Any thread; the format is applied at the next ResetConnection, never in the middle of a
    // connection.
    void SetEncodedFormat(const EncodedFormat& format) {
        transport::MutexLock lock(stats_mutex_);
        pending_format_ = format;
        format_pending_ = true;
    }

private:
    EncodedFormat pending_format_ ORVO_GUARDED_BY(stats_mutex_);
    bool format_pending_ ORVO_GUARDED_BY(stats_mutex_) = false;
};

// Resolves options into rates and a frame source, then binds the socket; any failure throws before
// the thread exists.
CMvtpSender::Engine::Engine(MvtpSenderOptions options)
    : options_(std::move(options)),
      link_(ImpairmentOptions{options_.loss_rate, options_.duplicate_rate, options_.reorder_rate, 3,
                              options_.seed}),
      history_(kHistoryPackets),
      history_numbers_(kHistoryPackets, ~uint64_t{0}) {
    if (options_.widths)
        widths_ = *options_.widths;
    mode_ = options_.protocol_mode.value_or(0);
    frame_rate_num_ = options_.frame_rate_num.value_or(30000);
    frame_rate_den_ = options_.frame_rate_den.value_or(1001);
    // Any other value, including unset, selects H.264.
    const VideoCodec codec =
        options_.video_format.value_or("H264") == "H265" ? VideoCodec::kH265 : VideoCodec::kH264;
    std::string source_error;
    switch (options_.source) {
        case MvtpSenderOptions::Source::kAccessUnitFile:
            if (options_.adts_file.empty()) {
                source_ = std::make_unique<AccessUnitFileSource>(options_.access_unit_file, codec,
                                                                 options_.synthetic);
            } else {
                auto files = MakeFileSource(
                    FileSourceOptions{options_.access_unit_file, codec, options_.adts_file},
                    &source_error);
                if (!files)
                    throw std::runtime_error("camera-sim: " + source_error);
                // The connect reply announces what the file really holds.
                if (!options_.sample_rate)
                    options_.sample_rate = static_cast<uint32_t>(files->audio().sample_rate);
                if (!options_.audio_channels)
                    options_.audio_channels = static_cast<uint32_t>(files->audio().channels);
                source_ = std::move(files);
            }
            break;
        case MvtpSenderOptions::Source::kEncoded:
            options_.encoded.codec = codec;
            source_ = MakeEncodedSource(options_.encoded, &source_error);
            if (!source_)
                throw std::runtime_error("camera-sim: " + source_error);
            break;
        case MvtpSenderOptions::Source::kSynthetic:
            source_ = std::make_unique<SyntheticFrameSource>(options_.synthetic);
            break;
    }
    // Read after the source switch because the ADTS branch may have filled sample_rate.
    sample_rate_ = options_.sample_rate.value_or(48000);
    // A zero here would divide by zero in the period computations of SendDueFrames.
    if (frame_rate_num_ == 0 || frame_rate_den_ == 0 || sample_rate_ == 0) {
        throw std::runtime_error("camera-sim: frame and sample rates must not be 0");
    }
    streams_[0].session_id = options_.video_session_id;
    streams_[1].session_id = options_.audio_session_id;

    net::SocketAddress local;
    // An address containing ':' is taken as IPv6.
    const int32_t family =
        options_.bind_address.find(':') != std::string::npos ? net::kAfInet6 : net::kAfInet;
    if (!net::AddressFromText(family, options_.bind_address, options_.port, &local)) {
        throw std::runtime_error("camera-sim: bad bind address " + options_.bind_address);
    }
    int err = 0;
    fd_ = net::OpenSocket(family, net::kSockDgram, net::kIpprotoUdp, &err);
    // Stops at the first failing step, leaving its error in err. LocalAddress reads the bound
    // address back so that port 0 yields the port the system chose.
    if (fd_ < 0 || !net::Bind(fd_, local, &err) || !net::SetNonBlocking(fd_, &err) ||
        !net::LocalAddress(fd_, &local, &err)) {
        net::CloseSocket(fd_);
        throw std::runtime_error("camera-sim: cannot bind MVTP socket: " + net::ErrorText(err));
    }
    port_ = net::AddressPort(local);
}

// Link counters are copied into stats_ first, then the whole struct under the lock, so readers
// never see a half-updated copy.
void CMvtpSender::Engine::Publish() {
    stats_.dropped = link_.dropped();
    stats_.duplicated = link_.duplicated();
    stats_.reordered = link_.reordered();
    transport::MutexLock lock(stats_mutex_);
    published_ = stats_;
}

void CMvtpSender::Engine::Run(const std::atomic<bool>& stop, std::atomic<bool>* finished) {
    platform::SetCurrentThreadName("camsim-mvtp");
    std::vector<uint8_t> buffer(kMaxIncoming);
    while (!stop.load()) {
        int err = 0;
        // The wait result is ignored: the pass continues on timeout too, so retries and pacing run
        // without incoming traffic.
        net::WaitReadable(fd_, 2, &err);
        for (;;) {
            net::SocketAddress from;
            // Drains the non-blocking socket until RecvFrom returns a negative count.
            const int64_t n = net::RecvFrom(fd_, buffer.data(), buffer.size(), &from, &err);
            if (n < 0)
                break;
            // Simulated incoming loss happens before parsing, so a dropped datagram leaves no
            // trace in stats_.
            if (options_.impair_incoming && link_.DropIncoming())
                continue;
            HandleDatagram(buffer.data(), static_cast<size_t>(n), from, Now());
        }
        const int64_t now = Now();
        // The connect reply repeats every kConnectReplyRetryNs until the receiver's empty connect
        // reply switches to streaming.
        if (phase_ == Phase::kReplied && now - reply_sent_ns_ >= kConnectReplyRetryNs) {
            SendConnectReply(now);
        }
        if (phase_ == Phase::kStreaming) {
            for (unsigned s = 0; s < 2; ++s) {
                // Each stream's session start repeats every kSessionStartRetryNs until the
                // receiver echoes its session id.
                if (!streams_[s].acked &&
                    now - streams_[s].last_start_sent_ns >= kSessionStartRetryNs) {
                    SendSessionStart(s, now);
                }
            }
            SendDueFrames(now, finished);
        }
        RepeatRequests(now);
        if (now - last_transmit_ns_ >= kReorderFlushNs) {
            std::vector<std::vector<uint8_t>> out;
            link_.Flush(&out);
            for (const auto& d : out)
                Transmit(d);
        }
        // erase returns the following iterator, so expired identifiers are removed in one pass
        // without invalidating it.
        for (auto it = seen_resends_.begin(); it != seen_resends_.end();) {
            it = now - it->second > kSeenIdMemoryNs ? seen_resends_.erase(it) : std::next(it);
        }
        Publish();
    }
}

// Streams are reset but keep their session ids. next_packet_, the history rings and
// next_request_id_ carry over, so packet numbers keep rising across connections.
void CMvtpSender::Engine::ResetConnection(uint32_t connection_number,
                                          const net::SocketAddress& peer) {
    connection_number_ = connection_number;
    peer_ = peer;
    have_peer_ = true;
    phase_ = Phase::kReplied;
    // Applied before streams restart, so an encoder change lands on a frame 0 boundary.
    ApplyPendingFormat();
    for (StreamState& s : streams_) {
        const uint32_t id = s.session_id;
        s = StreamState{};
        s.session_id = id;
    }
    outstanding_.clear();
    seen_resends_.clear();
    stats_.connected = false;
}

// Parses the records of one datagram in order. A malformed record returns at once, so the
// acknowledgement Confirm for records already parsed is not sent.
void CMvtpSender::Engine::HandleDatagram(const uint8_t* data, size_t size,
                                         const net::SocketAddress& from, int64_t now) {
    platform::ByteReader r(data, size);
    std::vector<uint8_t> acks;  // identifiers of the receiver's requests to acknowledge
    // The smallest record is a header byte and a one-byte length.
    while (r.remaining() >= 2) {
        uint8_t header = 0;
        r.ReadU8(&header);
        const uint8_t type = header & mvtp::kTypeMask;
        const uint8_t stream = (header >> mvtp::kStreamShift) & mvtp::kStreamMask;
        uint64_t ignored = 0;
        // The packet numbers of incoming numbered records are read only to be skipped.
        if (type >= mvtp::kFirstNumberedType && !mvtp::ReadNumber(r, widths_.packet, &ignored))
            return;
        uint64_t length = 0;
        // Checking length against remaining keeps payload inside the datagram.
        if (!mvtp::ReadNumber(r, (header & mvtp::kLongLength) ? 2 : 1, &length) ||
            r.remaining() < length)
            return;
        const uint8_t* payload = r.current();
        r.Skip(length);
        platform::ByteReader p(payload, length);

        if (type == mvtp::kConnectRequest) {
            uint32_t word = 0, magic = 0, connection = 0;
            // The payload must be exactly kConnectRequestSize minus the header and length bytes
            // and carry the right magic; the first word is read but unused.
            if (length != mvtp::kConnectRequestSize - 2 || !p.ReadU32(&word) ||
                !p.ReadU32(&magic) || !p.ReadU32(&connection) || magic != mvtp::kMagicUdp1) {
                continue;
            }
            ++stats_.connect_requests;
            // A repeat of the current connection number only triggers a reply; a new number or
            // first peer restarts the connection and adopts the sender's address.
            if (!have_peer_ || connection != connection_number_) {
                ResetConnection(connection, from);
            }
            // Once streaming, repeated requests with the current number get no answer.
            if (phase_ != Phase::kStreaming)
                SendConnectReply(now);
        } else if (type == mvtp::kConnectReply && length == 0) {
            // Only the first empty reply in kReplied counts. Both streams announce next_packet_ as
            // their first packet, and their session starts go out at once.
            if (phase_ == Phase::kReplied) {
                phase_ = Phase::kStreaming;
                stats_.connected = true;
                for (unsigned s = 0; s < 2; ++s) {
                    streams_[s].first_packet = next_packet_;
                    SendSessionStart(s, now);
                }
            }
        } else if (type == mvtp::kSessionStart && length == 4) {
            uint32_t id = 0;
            p.ReadU32(&id);
            for (StreamState& s : streams_) {
                // Only the first acknowledgement anchors pacing, so frame 0 is due immediately and
                // repeats cannot shift the start.
                if (s.session_id == id && !s.acked) {
                    s.acked = true;
                    s.start_ns = now;
                    if (options_.camera_ticks_now)
                        s.camera_start_ticks = options_.camera_ticks_now();
                }
            }
        } else if (type == mvtp::kResend && length >= 2) {
            uint16_t id = 0;
            p.ReadU16(&id);
            // Every Resend identifier is acknowledged, including repeats that are not acted on.
            mvtp::AppendNumber(&acks, id, 2);
            // In mode 1 the Confirm this answer carries is repeated until
            // heard, so a repeated Resend needs no second answer; in mode 0
            // a repeat is the only sign the answer was lost.
            const bool repeat = seen_resends_.count(id) != 0;
            // The seen time is refreshed on each repeat, so an identifier repeated steadily is
            // never forgotten.
            seen_resends_[id] = now;
            if (mode_ == 1 && repeat)
                continue;
            ++stats_.resend_requests;
            HandleResend(payload, length, now);
        } else if (type == mvtp::kConfirm && stream == 0 && length >= 2) {
            uint16_t id = 0;
            p.ReadU16(&id);
            mvtp::AppendNumber(&acks, id, 2);
            ++stats_.confirms_received;
        } else if (type == mvtp::kConfirm && stream == 1) {
            uint16_t id = 0;
            while (p.ReadU16(&id)) {
                ++stats_.request_acks_received;
                outstanding_.erase(
                    std::remove_if(outstanding_.begin(), outstanding_.end(),
                                   [id](const OutstandingRequest& o) { return o.id == id; }),
                    outstanding_.end());
            }
        } else if (type == mvtp::kStatistics && length == 56) {
            uint32_t mask = 0, reserved = 0;
            p.ReadU32(&mask);
            p.ReadU32(&reserved);
            for (uint64_t& counter : stats_.receiver_counters)
                p.ReadU64(&counter);
            ++stats_.statistics_received;
        }
    }
    if (!acks.empty())
        SendDatagram(Record(mvtp::kConfirm, 1, nullptr, 0, acks));
}

// Recovers a full packet number from its low width bytes by taking the latest number not above the
// newest one sent. Example: width 2, next_packet_ 0x10005, wire 0xFFF0 gives 0x1FFF0, which is too
// high, so 0x10000 is subtracted to give 0xFFF0. It fails unless the ring still holds that exact
// number.
bool CMvtpSender::Engine::WidenPacket(uint64_t wire, unsigned width, uint64_t* number) const {
    const uint64_t mask = Mask(width);
    uint64_t candidate = ((next_packet_ - 1) & ~mask) | (wire & mask);
    if (candidate >= next_packet_ && width < 8)
        candidate -= mask + 1;
    const uint64_t slot = candidate % kHistoryPackets;
    if (history_numbers_[slot] != candidate)
        return false;
    *number = candidate;
    return true;
}

void CMvtpSender::Engine::HandleResend(const uint8_t* payload, size_t length, int64_t now) {
    platform::ByteReader p(payload, length);
    uint16_t id = 0;
    p.ReadU16(&id);
    std::vector<uint64_t> numbers;
    const unsigned b = widths_.packet;
    // Mode 1 is a list of runs: a wire number and a count minus one, so (100, 2) asks for 100, 101
    // and 102. Mode 0 is one wire number followed by one-byte offsets from it.
    if (mode_ == 1) {
        uint64_t wire = 0;
        uint8_t count_minus_one = 0;
        while (mvtp::ReadNumber(p, b, &wire) && p.ReadU8(&count_minus_one)) {
            uint64_t first = 0;
            if (!WidenPacket(wire, b, &first))
                continue;
            for (uint64_t k = 0; k <= count_minus_one; ++k)
                numbers.push_back(first + k);
        }
    } else {
        uint64_t wire = 0;
        uint64_t first = 0;
        if (!mvtp::ReadNumber(p, b, &wire) || !WidenPacket(wire, b, &first))
            return;
        numbers.push_back(first);
        uint8_t offset = 0;
        while (p.ReadU8(&offset))
            numbers.push_back(first + offset);
    }
    std::vector<uint64_t> resent;
    for (const uint64_t n : numbers) {
        const uint64_t slot = n % kHistoryPackets;
        // Checked again because later members of a run, or offsets, may name slots overwritten or
        // never sent.
        if (history_numbers_[slot] != n)
            continue;
        Transmit(history_[slot]);  // through the link, so resends can be lost too
        ++stats_.packets_resent;
        resent.push_back(n);
    }
    if (resent.empty())
        return;
    // Tell the receiver what went out again, so it asks once more for what
    // still does not arrive.
    if (mode_ == 1) {
        // A new request id, then consecutive resent numbers collapsed into runs of at most 256 so
        // the count fits a byte. Example: 7, 8, 9, 12 gives (7, 2) and (12, 0).
        std::vector<uint8_t> body;
        mvtp::AppendNumber(&body, next_request_id_, 2);
        for (size_t i = 0; i < resent.size();) {
            size_t count = 1;
            while (i + count < resent.size() && count < 256 &&
                   resent[i + count] == resent[i] + count) {
                ++count;
            }
            mvtp::AppendNumber(&body, resent[i], b);
            body.push_back(static_cast<uint8_t>(count - 1));
            i += count;
        }
        // The id written into the body is the current next_request_id_, which SendCameraRequest
        // then assigns, so body and tracked id match.
        SendCameraRequest(Record(mvtp::kConfirm, 0, nullptr, 0, body), now);
    } else {
        // Mode 0 lists each resent number at the frame width; it is sent once and never tracked.
        std::vector<uint8_t> body;
        for (const uint64_t n : resent)
            mvtp::AppendNumber(&body, n, widths_.frame);
        SendDatagram(Record(mvtp::kConfirm, 0, nullptr, 0, body));
    }
}

// Writes a flags word, the magic, then one 4-byte value per set flag in the order of the add calls
// below, which is the order they are read back. Only explicitly set options (plus ADTS-filled
// audio values) are announced.
void CMvtpSender::Engine::SendConnectReply(int64_t now) {
    uint32_t flags = 0;
    std::vector<uint8_t> values;
    auto add = [&](uint32_t bit, std::optional<uint32_t> value) {
        if (!value)
            return;
        flags |= bit;
        mvtp::AppendNumber(&values, *value, 4);
    };
    std::optional<uint32_t> packed;
    if (options_.widths) {
        packed = options_.widths->Packed();
    }
    std::optional<uint32_t> format;
    if (options_.video_format) {
        std::string f = *options_.video_format;
        // Pads shorter names with spaces and cuts longer ones to four characters, e.g. "H26"
        // becomes "H26 ".
        f.resize(4, ' ');
        format = mvtp::FourCC(f[0], f[1], f[2], f[3]);
    }
    add(mvtp::kFlagWidths, packed);
    add(mvtp::kFlagVideoFormat, format);
    add(mvtp::kFlagFrameRateNum, options_.frame_rate_num);
    add(mvtp::kFlagFrameRateDen, options_.frame_rate_den);
    add(mvtp::kFlagSampleRate, options_.sample_rate);
    add(mvtp::kFlagSampleRateDen, options_.sample_rate_den);
    add(mvtp::kFlagChannels, options_.audio_channels);
    add(mvtp::kFlagProtocolMode, options_.protocol_mode);
    add(mvtp::kFlagStatistics, options_.statistics_flag);
    std::vector<uint8_t> body;
    mvtp::AppendNumber(&body, flags, 4);
    mvtp::AppendNumber(&body, mvtp::kMagicUdp1, 4);
    body.insert(body.end(), values.begin(), values.end());
    SendDatagram(Record(mvtp::kConnectReply, 0, nullptr, 0, body));
    reply_sent_ns_ = now;
}

// The body holds the first packet number at packet width, the session id and eight zero bytes; the
// stream index travels in the stream bits.
void CMvtpSender::Engine::SendSessionStart(unsigned stream, int64_t now) {
    std::vector<uint8_t> body;
    mvtp::AppendNumber(&body, streams_[stream].first_packet, widths_.packet);
    mvtp::AppendNumber(&body, streams_[stream].session_id, 4);
    mvtp::AppendNumber(&body, 0, 8);
    SendDatagram(Record(mvtp::kSessionStart, static_cast<uint8_t>(stream), nullptr, 0, body));
    streams_[stream].last_start_sent_ns = now;
}

// The pending flag is cleared even when the source is not encoded, so such a format is discarded.
// The encoder restarts only if size or bit rate differ, and the tone phase carries over so the
// tone does not jump.
void CMvtpSender::Engine::ApplyPendingFormat() {
    EncodedFormat format;
    {
        transport::MutexLock lock(stats_mutex_);
        if (!format_pending_)
            return;
        format_pending_ = false;
        format = pending_format_;
    }
    if (options_.source != MvtpSenderOptions::Source::kEncoded)
        return;
    EncodedSourceOptions wanted = options_.encoded;
    wanted.width = format.width;
    wanted.height = format.height;
    wanted.bitrate_kbps = format.bitrate_kbps;
    if (wanted.width == options_.encoded.width && wanted.height == options_.encoded.height &&
        wanted.bitrate_kbps == options_.encoded.bitrate_kbps)
        return;
    if (const auto* old = dynamic_cast<const EncodedFrameSource*>(source_.get()))
        wanted.start_tone_phase = old->tonePhase();
    std::string error;
    std::unique_ptr<IFrameSource> source = MakeEncodedSource(wanted, &error);
    if (!source) {
        // The old encoder goes on: a picture at the old size beats none.
        std::fprintf(stderr, "camera-sim: cannot restart the encoder: %s\n", error.c_str());
        return;
    }
    options_.encoded = wanted;
    source_ = std::move(source);
}

void CMvtpSender::Engine::SendDueFrames(int64_t now, std::atomic<bool>* finished) {
    // A non-positive speed counts as 1.0. Speed scales only host-clock pacing; the camera-clock
    // periods ignore it.
    const double speed = options_.speed > 0 ? options_.speed : 1.0;
    // With a camera clock, frame n of a stream is due once the camera clock
    // has run n periods past the stream's start, and carries that time.
    const bool camera_clock = static_cast<bool>(options_.camera_ticks_now);
    // Sampled once per call, so every frame due by that instant is sent in this call.
    const int64_t camera_now = camera_clock ? options_.camera_ticks_now() : 0;
    constexpr double kTicksPerSecond = 960000.0;
    StreamState& video = streams_[0];
    if (video.acked && !video.done) {
        // Example: 30000/1001 at speed 1 gives about 33366667 ns per frame and 960000*1001/30000 =
        // 32032 ticks.
        const double period_ns = 1e9 * frame_rate_den_ / frame_rate_num_ / speed;
        const double period_ticks = kTicksPerSecond * frame_rate_den_ / frame_rate_num_;
        // Truncated to 32 at 30000; it is 0 when frame_rate_num_ exceeds 960000, and timestamps
        // then fall back to host numbering.
        const auto ticks_per_unit = static_cast<uint64_t>(kTicksPerSecond / frame_rate_num_);
        auto due = [&] {
            return camera_clock
                       ? video.camera_start_ticks +
                                 static_cast<int64_t>(video.next_frame * period_ticks) <=
                             camera_now
                       : video.start_ns + static_cast<int64_t>(video.next_frame * period_ns) <= now;
        };
        // Sends every overdue frame, so a stalled pass is followed by a burst that catches up.
        while (!video.done && due()) {
            SourceFrame frame;
            // Running out of source frames ends video without setting finished.
            if (!source_->NextVideo(video.next_frame, &frame)) {
                video.done = true;
                break;
            }
            const uint64_t timestamp =
                camera_clock && ticks_per_unit != 0
                    ? static_cast<uint64_t>(video.camera_start_ticks) / ticks_per_unit +
                          video.next_frame * frame_rate_den_
                    : video.next_frame * frame_rate_den_;
            SendFrame(0, video.next_frame, timestamp, frame);
            if (frame.key)
                SendFrameMark(video.next_frame, now);
            ++video.next_frame;
            ++stats_.video_frames_sent;
            // finished is stored only on this path, once max_video_frames frames have been sent.
            if (options_.max_video_frames != 0 && video.next_frame >= options_.max_video_frames) {
                video.done = true;
                finished->store(true);
            }
        }
    }
    StreamState& audio = streams_[1];
    if (audio.acked && !audio.done) {
        // Example: 1024 samples at 48000 Hz gives about 21333333 ns per frame, 20480 ticks, and 20
        // ticks per sample.
        const double period_ns = 1e9 * options_.audio_samples_per_frame / sample_rate_ / speed;
        const double period_ticks =
            kTicksPerSecond * options_.audio_samples_per_frame / sample_rate_;
        const auto ticks_per_sample = static_cast<uint64_t>(kTicksPerSecond / sample_rate_);
        auto due = [&] {
            return camera_clock
                       ? audio.camera_start_ticks +
                                 static_cast<int64_t>(audio.next_frame * period_ticks) <=
                             camera_now
                       : audio.start_ns + static_cast<int64_t>(audio.next_frame * period_ns) <= now;
        };
        // Audio has no frame limit here; it stops only when NextAudio fails.
        while (due()) {
            SourceFrame frame;
            if (!source_->NextAudio(audio.next_frame, &frame)) {
                audio.done = true;
                break;
            }
            const uint64_t timestamp =
                camera_clock && ticks_per_sample != 0
                    ? static_cast<uint64_t>(audio.camera_start_ticks) / ticks_per_sample +
                          audio.next_frame * options_.audio_samples_per_frame
                    : audio.next_frame * options_.audio_samples_per_frame;
            SendFrame(1, audio.next_frame, timestamp, frame);
            ++audio.next_frame;
            ++stats_.audio_frames_sent;
        }
    }
}

// The head record carries index, timestamp, total size, a fragment number and as many bytes as
// fit; tail records carry a fragment number and the rest. The overheads count the header, packet
// number, a two-byte length and the body fields. Example with all four widths 4 and 3000 bytes:
// head room 1379, tail room 1389, giving 1379 + 1389 + 232.
void CMvtpSender::Engine::SendFrame(unsigned stream, uint64_t index, uint64_t timestamp,
                                    const SourceFrame& frame) {
    StreamState& s = streams_[stream];
    const size_t size = frame.bytes.size();
    const unsigned size_bytes = SizeFieldBytes(size);
    const size_t head_overhead =
        1 + widths_.packet + 2 + widths_.frame + widths_.timestamp + size_bytes + widths_.fragment;
    const size_t tail_overhead = 1 + widths_.packet + 2 + widths_.fragment;
    // When max_datagram_bytes does not exceed the overhead, each record carries one byte so the
    // loop still advances.
    const size_t head_room = options_.max_datagram_bytes > head_overhead
                                 ? options_.max_datagram_bytes - head_overhead
                                 : 1;
    const size_t tail_room = options_.max_datagram_bytes > tail_overhead
                                 ? options_.max_datagram_bytes - tail_overhead
                                 : 1;

    size_t offset = std::min(size, head_room);
    std::vector<uint8_t> body;
    mvtp::AppendNumber(&body, index, widths_.frame);
    mvtp::AppendNumber(&body, timestamp, widths_.timestamp);
    mvtp::AppendNumber(&body, size, size_bytes);
    // Fragment numbers keep counting across frames of a stream and are not restarted per frame.
    mvtp::AppendNumber(&body, s.next_fragment++, widths_.fragment);
    body.insert(body.end(), frame.bytes.begin(), frame.bytes.begin() + offset);
    const uint8_t head_type =
        stream == 0 ? (frame.key ? mvtp::kVideoKeyHead : mvtp::kVideoHead) : mvtp::kAudioHead;
    SendNumbered(head_type, static_cast<uint8_t>(size_bytes - 1), body);
    while (offset < size) {
        const size_t chunk = std::min(size - offset, tail_room);
        body.clear();
        mvtp::AppendNumber(&body, s.next_fragment++, widths_.fragment);
        body.insert(body.end(), frame.bytes.begin() + offset, frame.bytes.begin() + offset + chunk);
        SendNumbered(stream == 0 ? mvtp::kVideoTail : mvtp::kAudioTail, 0, body);
        offset += chunk;
    }
}

void CMvtpSender::Engine::SendFrameMark(uint64_t frame_number, int64_t now) {
    std::vector<uint8_t> body;
    mvtp::AppendNumber(&body, next_request_id_, 2);
    mvtp::AppendNumber(&body, frame_number, widths_.frame);
    // Built with next_request_id_ for the same reason as the resend confirm, so the id in the body
    // is the one tracked.
    mvtp::AppendNumber(&body, 1, 2);  // bit 0: key frame
    SendCameraRequest(Record(mvtp::kStatistics, 0, nullptr, 0, body), now);
}

// Sent at once, then tracked; the caller must have written next_request_id_ into the record before
// this increments it.
void CMvtpSender::Engine::SendCameraRequest(std::vector<uint8_t> record, int64_t now) {
    SendDatagram(record);
    OutstandingRequest request;
    request.id = next_request_id_++;
    request.record = std::move(record);
    request.created_ns = now;
    request.last_sent_ns = now;
    outstanding_.push_back(std::move(request));
}

// Expired requests go first; the rest are resent whenever kRequestRepeatNs has passed since their
// last send.
void CMvtpSender::Engine::RepeatRequests(int64_t now) {
    outstanding_.erase(std::remove_if(outstanding_.begin(), outstanding_.end(),
                                      [now](const OutstandingRequest& o) {
                                          return now - o.created_ns > kRequestLifeNs;
                                      }),
                       outstanding_.end());
    for (OutstandingRequest& o : outstanding_) {
        if (now - o.last_sent_ns < kRequestRepeatNs)
            continue;
        SendDatagram(o.record);
        o.last_sent_ns = now;
    }
}

void CMvtpSender::Engine::SendNumbered(uint8_t type, uint8_t stream_bits,
                                       const std::vector<uint8_t>& payload) {
    // Stores the exact bytes sent, so a resend is byte-identical to the original packet.
    const uint64_t number = next_packet_++;
    std::vector<uint8_t> bytes = Record(type, stream_bits, &number, widths_.packet, payload);
    const uint64_t slot = number % kHistoryPackets;
    history_numbers_[slot] = number;
    history_[slot] = bytes;
    SendDatagram(bytes);
}

// Counted before impairment; resends call Transmit directly and are not counted here.
void CMvtpSender::Engine::SendDatagram(const std::vector<uint8_t>& bytes) {
    ++stats_.datagrams_sent;
    Transmit(bytes);
}

// Before any peer is known everything is discarded. SendTo errors are ignored, and
// last_transmit_ns_ moves even when the link passes nothing on.
void CMvtpSender::Engine::Transmit(const std::vector<uint8_t>& bytes) {
    if (!have_peer_)
        return;
    std::vector<std::vector<uint8_t>> out;
    link_.Pass(bytes.data(), bytes.size(), &out);
    for (const auto& d : out) {
        int err = 0;
        net::SendTo(fd_, d.data(), d.size(), peer_, &err);
    }
    last_transmit_ns_ = Now();
}

// port_ is read after the engine is built; the thread starts last, so a throwing constructor
// leaves no thread behind.
CMvtpSender::CMvtpSender(MvtpSenderOptions options)
    : engine_(std::make_unique<Engine>(std::move(options))), port_(engine_->port()) {
    thread_ = std::thread([this] { engine_->Run(stop_, &finished_); });
}

// stop_ is checked at the top of each pass of Run, so the join waits at most one pass.
CMvtpSender::~CMvtpSender() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

// Takes effect at the receiver's next connection, not on the current one.
void CMvtpSender::SetEncodedFormat(int width, int height, uint32_t bitrate_kbps) {
    engine_->SetEncodedFormat(Engine::EncodedFormat{width, height, bitrate_kbps});
}

MvtpSenderStats CMvtpSender::stats() const {
    return engine_->Stats();
}

}  // namespace camera_sim

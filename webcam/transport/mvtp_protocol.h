#pragma once
// The MVTP receiver's protocol state, without sockets or threads: it parses
// the camera's datagrams, reassembles frames, decides which frames are done,
// builds the one datagram a cycle that answers the camera, and forgets old
// bookkeeping. The receive thread of CUDPReceiver drives it; tests drive it
// directly with simulated time.
//
// Time is the caller's monotonic clock in nanoseconds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "webcam/transport/media_stream.h"
#include "webcam/transport/mvtp_wire.h"
#include "webcam/transport/packet_window.h"
#include "webcam/transport/sequence_number.h"

namespace mvtp {

// Fourteen values given at construction. The receiver uses 0, 1, 4, 5 and 7;
// the others only travel in the connect request.
using ReceiverParameters = std::array<uint32_t, 14>;
inline constexpr ReceiverParameters kDefaultReceiverParameters = {
    450, 900, 250, 250, 50, 50, 150, 250, 2, 1, 5000, 250000, 1000, 1000000};
enum ReceiverParameter : size_t {
    kLatencyMs = 0,          // ordinary frames; request life; packet-number memory
    kKeyLatencyMs = 1,       // frames the camera marked key
    kConfirmIntervalMs = 4,  // least gap between datagrams that would carry only Confirm
    kRepeatIntervalMs = 5,   // repeat of an unacknowledged request
    kStatisticsIntervalMs = 7,
};

struct ConnectInfo {
    uint32_t format = kFormatH264;
    uint32_t frame_rate_num = 30000;
    uint32_t frame_rate_den = 1001;
    uint32_t sample_rate = 48000;
    uint32_t sample_rate_den = 1;
    uint8_t channels = 2;
};

// The receiver's counters, as its Statistics record sends them.
struct TransportCounters {
    uint64_t packets_received = 0;   // first arrival of a packet number
    uint64_t packets_lost = 0;       // forgotten without ever arriving
    uint64_t packets_recovered = 0;  // arrived after being requested
    uint64_t packets_requested = 0;
    uint64_t audio_payload_bytes = 0;
    uint64_t video_payload_bytes = 0;
};

struct FrameCounters {
    uint64_t audio_lost = 0;
    uint64_t video_lost = 0;
    uint64_t audio_recovered = 0;
    uint64_t video_recovered = 0;
};

// The camera's protocol mode from its connect reply. Other values are kept
// as they came: the receiver then sends nothing beyond session acknowledgements.
enum class ProtocolMode : uint32_t {
    kPlain = 0,         // Resend with offsets; the camera lists what it resent
    kAcknowledged = 1,  // runs, Confirm, request acknowledgements, Statistics
};

class ReceiverProtocol {
public:
    ReceiverProtocol(std::string log_name, const ReceiverParameters& parameters);

    ReceiverProtocol(const ReceiverProtocol&) = delete;
    ReceiverProtocol& operator=(const ReceiverProtocol&) = delete;

    std::array<uint8_t, kConnectRequestSize> BuildConnectRequest(uint32_t connection_number) const;

    // What a parsed datagram asks of the caller, in this order.
    struct Events {
        bool wrong_format = false;      // tell the observer the format was refused
        bool connected = false;         // the connection is now up (connectInfo() holds the values)
        bool send_connect_ack = false;  // send the two bytes 0x01 0x00 at once
    };
    // Parses the records of one datagram. Malformed records are skipped one
    // by one; a record that runs past the end ends the datagram.
    void ParseDatagram(const uint8_t* data, size_t size, int64_t now_ns, Events* events);

    bool connected() const { return connected_; }
    const ConnectInfo& connectInfo() const { return connect_info_; }
    const FieldWidths& widths() const { return widths_; }
    ProtocolMode protocolMode() const { return protocol_mode_; }
    bool statisticsEnabled() const { return statistics_flag_ != 0; }

    // The frame output step, video then audio.
    void RunOutput(int64_t now_ns);
    bool hasFinishedFrames() const { return video_.hasOutput() || audio_.hasOutput(); }
    void TakeFinished(std::vector<FinishedFrame>* video, std::vector<FinishedFrame>* audio);

    // Builds the cycle's datagram into `out` (room for kMaxOutgoingDatagram
    // bytes); returns its length, 0 when there is nothing to send.
    size_t BuildDatagram(int64_t now_ns, uint8_t* out);
    void Housekeeping(int64_t now_ns);

    const TransportCounters& transportCounters() const { return counters_; }
    FrameCounters frameCounters() const;

    // For tests and diagnostics.
    MediaStream& video() { return video_; }
    MediaStream& audio() { return audio_; }
    const PacketWindow& packets() const { return packets_; }
    size_t storedRequestCount() const { return stored_.size(); }
    uint16_t nextRequestId() const { return next_request_id_; }

private:
    struct StoredRequest {
        uint16_t id = 0;
        uint16_t length = 0;
        int64_t created_ns = 0;
        int64_t last_sent_ns = 0;
        std::array<uint8_t, kMaxRequestPayload + 3> bytes{};
    };
    struct SessionAck {
        uint32_t session_id = 0;
        uint8_t stream = 0;
        bool operator<(const SessionAck& o) const {
            return session_id != o.session_id ? session_id < o.session_id : stream < o.stream;
        }
        bool operator==(const SessionAck& o) const {
            return session_id == o.session_id && stream == o.stream;
        }
    };

    // Outgoing datagram under construction.
    struct Datagram {
        uint8_t* data = nullptr;
        size_t length = 0;
        size_t free() const { return kMaxOutgoingDatagram - length; }
    };

    void HandleRecord(uint8_t type, uint8_t stream, const uint8_t* payload, size_t length,
                      int64_t now_ns, Events* events);
    void HandleConnectReply(const uint8_t* payload, size_t length, Events* events);
    void HandleSessionStart(uint8_t stream, const uint8_t* payload, size_t length);
    void HandleFrameMarks(uint8_t stream, const uint8_t* payload, size_t length, int64_t now_ns);
    void HandleCameraConfirm(uint8_t stream, const uint8_t* payload, size_t length, int64_t now_ns);
    // Queues `id` for acknowledgement; true when it was seen before.
    bool NoteCameraRequest(uint16_t id, int64_t now_ns);

    void WriteSessionAcks(Datagram* d);
    void WriteResend(Datagram* d, int64_t now_ns);
    void WriteResendMode0(Datagram* d, int64_t now_ns);
    void WriteRequestAcks(Datagram* d);
    void WriteConfirm(Datagram* d, int64_t now_ns);
    void WriteRepeat(Datagram* d, int64_t now_ns);
    void WriteStatistics(Datagram* d, int64_t now_ns);
    // Appends header, length and the scratch payload as one record.
    void EmitRecord(Datagram* d, uint8_t type, uint8_t stream, size_t payload_length);
    void StoreRequest(const uint8_t* record, size_t length, int64_t now_ns);
    void RemoveStoredRequest(uint16_t id);
    // True when a record with a payload of `payload` bytes still fits.
    static bool Fits(const Datagram& d, size_t payload);

    std::string log_name_;
    ReceiverParameters parameters_;
    FieldWidths widths_;
    ProtocolMode protocol_mode_ = ProtocolMode::kPlain;
    uint32_t statistics_flag_ = 0;
    bool connected_ = false;
    ConnectInfo connect_info_;

    NumberSpace packet_numbers_;
    PacketWindow packets_;
    MediaStream video_;
    MediaStream audio_;
    TransportCounters counters_;

    std::vector<StoredRequest> stored_;     // by identifier
    std::vector<SessionAck> session_acks_;  // ascending
    std::vector<uint64_t> ids_to_ack_;      // bitset over 16-bit identifiers
    size_t ids_to_ack_count_ = 0;
    std::vector<std::pair<uint16_t, int64_t>> seen_camera_ids_;  // by identifier
    uint16_t next_request_id_ = 0;
    int64_t last_confirm_ns_ = 0;
    bool confirm_sent_ = false;
    int64_t last_statistics_ns_ = 0;
    bool statistics_sent_ = false;

    std::array<uint64_t, kMaxRequestPayload> missing_{};  // Resend scratch
    std::array<uint8_t, kMaxRequestPayload> scratch_{};   // payload being written
};

}  // namespace mvtp

#pragma once
// One clock-sync peer: a UDP socket connected to the camera's sync port, the
// requests sent on it that await an answer, and the answers that arrived and
// wait for the processing thread.
//
// Request (host → camera), 16 bytes, little-endian:
//
//   0       4                 8                        16
//   | "CMRP" | sync session id | packet id (u64)        |
//
// The answer is a CSyncPacket (sync_packet.h).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "webcam/base/log_entity.h"
#include "webcam/base/thread_annotations.h"
#include "webcam/transport/polling.h"
#include "webcam/transport/socket.h"
#include "webcam/transport/sync_packet.h"

class CSyncInput : public ILogEntity, public IPollingManager::IClient {
public:
    static constexpr size_t kRequestSize = 16;
    // "CMRP" as a little-endian u32.
    static constexpr uint32_t kRequestMagic = 0x50524D43;

    // Opens, binds, connects and configures the socket. Failures are logged
    // and leave descriptor() negative; such an input never sends.
    CSyncInput(uint16_t input_id, const std::string& local_address,
               const std::string& camera_address, uint16_t local_port, uint16_t camera_port,
               uint32_t sync_session_id, uint32_t max_round_trip_ms, const std::string& log_prefix);

    static std::vector<uint8_t> BuildRequest(uint32_t sync_session_id, uint64_t packet_id);

    uint16_t inputId() const { return input_id_; }
    uint32_t syncSessionId() const { return sync_session_id_; }
    uint32_t maxRoundTripMs() const { return max_round_trip_ms_; }
    int32_t descriptor() const override { return socket_.descriptor(); }

    // Writer thread. Sends one request stamped `send_ns`; returns 0 or the
    // error number. The request is pending before the datagram leaves, so an
    // answer that overtakes the bookkeeping still finds it.
    int SendRequest(uint64_t packet_id, int64_t send_ns);
    // Writer thread only.
    uint64_t sentCount() const { return sent_count_; }
    int64_t lastSendNs() const { return last_send_ns_; }

    // Whether `packet` answers this input: the request's magic and this
    // input's sync session echoed. Anything else on the port (a stray
    // datagram, an answer meant for an earlier session) is no clock sample.
    bool IsOwnAnswer(const CSyncPacket& packet) const;

    // Polling thread. Keeps the first answer per packet identifier; false for
    // a repeat.
    bool StoreResponse(const CSyncPacket& packet);

    // Processing thread. All stored answers, in packet-identifier order.
    std::map<uint64_t, CSyncPacket> TakeResponses();
    // Removes the pending request; false when there is none.
    bool TakePending(uint64_t packet_id, int64_t* send_ns);

    size_t pendingCount();

private:
    // Forgets requests too old for any answer to pass the round-trip limit,
    // so a silent camera does not grow the table for hours.
    void PrunePending_locked(int64_t now_ns) ORVO_REQUIRES(pending_mutex_);

    const uint16_t input_id_;
    const uint32_t sync_session_id_;
    const uint32_t max_round_trip_ms_;
    UDPSocket socket_;

    // Lock order: both mutexes are terminal and never held together.
    transport::Mutex pending_mutex_;
    std::map<uint64_t, int64_t> pending_send_ns_ ORVO_GUARDED_BY(pending_mutex_);
    transport::Mutex responses_mutex_;
    std::map<uint64_t, CSyncPacket> responses_ ORVO_GUARDED_BY(responses_mutex_);

    // -- writer thread only
    int64_t last_send_ns_ = 0;
    uint64_t sent_count_ = 0;
};

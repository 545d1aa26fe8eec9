/*
 * Sets up one sync peer's connected UDP socket and keeps the two tables that join a request to its
 * answer. The writer thread records each request's host send time in pending_send_ns_ before
 * sending it. The polling thread stores answers in responses_, keyed by packet identifier. The
 * processing thread swaps all answers out at once and claims each one's send time with
 * TakePending, which removes it so it is matched only once. Each send also prunes requests too old
 * to matter, and each table has its own mutex.
 */
#include "webcam/transport/clock/sync_input.h"

#include <algorithm>
#include <utility>

#include "platform/byte_io.h"
#include "platform/net.h"
#include "webcam/base/library_log.h"

namespace {

// Answers older than this are dropped for their round trip whatever the
// limit, so their requests need not be kept.
constexpr int64_t kPendingKeepNs = 10'000'000'000;

}  // namespace

// Each step logs and returns early on failure; bind and connect failures also close the socket, so
// non-blocking mode is set only after every earlier step succeeded.
CSyncInput::CSyncInput(uint16_t input_id, const std::string& local_address,
                       const std::string& camera_address, uint16_t local_port, uint16_t camera_port,
                       uint32_t sync_session_id, uint32_t max_round_trip_ms,
                       const std::string& log_prefix)
    : ILogEntity(log_prefix, "CSyncInput"),
      input_id_(input_id),
      sync_session_id_(sync_session_id),
      max_round_trip_ms_(max_round_trip_ms),
      socket_(camera_address, camera_port) {
    using transport::kLogError;
    using transport::LibraryLog;
    if (!socket_.createDescriptor()) {
        LibraryLog(kLogError, "%s::Create Descriptor Socket fails ip:[%s] port:[%d]",
                   logName().c_str(), local_address.c_str(), local_port);
        return;
    }
    // Before bind: set later, the option has no effect on the bound address.
    socket_.setReuseAddress(true);
    if (!socket_.bindSocket(local_address, local_port)) {
        LibraryLog(kLogError, "%s::Bind Socket fails ip:[%s] port:[%d]", logName().c_str(),
                   local_address.c_str(), local_port);
        socket_.close();
        return;
    }
    if (!socket_.connect(camera_address, camera_port, std::string())) {
        LibraryLog(kLogError, "::Connect Socket fails ip:[%s] port:[%d]", camera_address.c_str(),
                   camera_port);
        socket_.close();
        return;
    }
    socket_.setNonBlockMode();
}

// 4 + 4 + 8 bytes give exactly kRequestSize, so the reserve is the final size.
std::vector<uint8_t> CSyncInput::BuildRequest(uint32_t sync_session_id, uint64_t packet_id) {
    std::vector<uint8_t> bytes;
    bytes.reserve(kRequestSize);
    platform::ByteWriter writer(&bytes);
    writer.WriteU32(kRequestMagic);
    writer.WriteU32(sync_session_id);
    writer.WriteU64(packet_id);
    return bytes;
}

int CSyncInput::SendRequest(uint64_t packet_id, int64_t send_ns) {
    const std::vector<uint8_t> request = BuildRequest(sync_session_id_, packet_id);
    {
        transport::MutexLock lock(pending_mutex_);
        PrunePending_locked(send_ns);
        pending_send_ns_[packet_id] = send_ns;
    }
    int err = 0;
    const int64_t sent =
        platform::net::Send(socket_.descriptor(), request.data(), request.size(), &err);
    // A partial write counts as a failure too; an error of 0 is replaced because the caller reads
    // 0 as success.
    if (sent != static_cast<int64_t>(request.size())) {
        if (err == 0)
            err = platform::net::kErrInvalidArgument;  // a short send; not expected for UDP
        transport::MutexLock lock(pending_mutex_);
        pending_send_ns_.erase(packet_id);
        return err;
    }
    // Only successful sends move the count and time that the manager's choice of input reads.
    last_send_ns_ = send_ns;
    ++sent_count_;
    return 0;
}

void CSyncInput::PrunePending_locked(int64_t now_ns) {
    // The keep time is the larger of 10 s and twice the round-trip limit: a 100 ms limit gives 200
    // ms, so 10 s applies, while an 8000 ms limit gives 16 s.
    const int64_t limit_ns =
        std::max<int64_t>(kPendingKeepNs, int64_t{max_round_trip_ms_} * 2'000'000);
    // Identifiers grow with time, so the oldest requests come first.
    while (!pending_send_ns_.empty() && now_ns - pending_send_ns_.begin()->second > limit_ns)
        pending_send_ns_.erase(pending_send_ns_.begin());
}

bool CSyncInput::IsOwnAnswer(const CSyncPacket& packet) const {
    return packet.magic() == kRequestMagic && packet.sessionId() == sync_session_id_;
}

bool CSyncInput::StoreResponse(const CSyncPacket& packet) {
    transport::MutexLock lock(responses_mutex_);
    // emplace leaves an existing entry untouched, so a repeated answer never replaces the first
    // one.
    return responses_.emplace(packet.packetId(), packet).second;
}

std::map<uint64_t, CSyncPacket> CSyncInput::TakeResponses() {
    std::map<uint64_t, CSyncPacket> taken;
    transport::MutexLock lock(responses_mutex_);
    // The swap leaves responses_ empty and holds the lock only for the exchange.
    taken.swap(responses_);
    return taken;
}

bool CSyncInput::TakePending(uint64_t packet_id, int64_t* send_ns) {
    transport::MutexLock lock(pending_mutex_);
    const auto it = pending_send_ns_.find(packet_id);
    if (it == pending_send_ns_.end())
        return false;
    *send_ns = it->second;
    pending_send_ns_.erase(it);
    return true;
}

size_t CSyncInput::pendingCount() {
    transport::MutexLock lock(pending_mutex_);
    return pending_send_ns_.size();
}

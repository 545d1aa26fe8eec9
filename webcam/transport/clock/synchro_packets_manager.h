#pragma once
// The clock-sync exchange: one request every 100 ms in all, spread over the
// inputs; answers are matched to their requests and, within each input's
// round-trip limit, handed to the observer as (camera time, request host
// time, response host time) samples.
//
// Threads: the polling thread (answers, closed and broken sockets), the
// writer thread (requests), the processing thread (matching and
// onSynchroPacketReady) and the owner's thread (add, remove, destruction).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "webcam/base/thread_annotations.h"
#include "webcam/transport/clock/sync_input.h"
#include "webcam/transport/polling.h"

// Called on the writer, polling or processing thread, never on the owner's.
class SynchroPacketsManagerObserver {
public:
    virtual void onSynchroInputError(uint16_t input_id, int error) = 0;
    virtual void onSynchroInputDisconnected(uint16_t input_id) = 0;
    virtual void onSynchroPacketReady(uint16_t input_id, uint64_t camera_time,
                                      int64_t request_host_ns, int64_t response_host_ns) = 0;

protected:
    ~SynchroPacketsManagerObserver() = default;
};

namespace transport {

enum class RoundTripVerdict { kDeliver, kTooLong, kNegative };

// The round trip in whole milliseconds, truncated, against `max_round_trip_ms`;
// an answer stamped before its request is kNegative even within a millisecond.
RoundTripVerdict JudgeRoundTrip(int64_t request_ns, int64_t response_ns,
                                uint32_t max_round_trip_ms);

}  // namespace transport

class CSynchroPacketsManager : public IPollingManager::IObserver {
public:
    // Host nanoseconds on the time base of HostClock, which also stamps the
    // answers; tests shift it to fake a long round trip.
    using HostClockNs = std::function<int64_t()>;

    static constexpr int64_t kSendIntervalMs = 100;
    // Inputs with fewer requests than this are served first, so a new input
    // gets its first samples without waiting its turn.
    static constexpr uint64_t kEagerRequests = 20;

    // Starts the polling service, the writer and the processing thread.
    // `observer` must outlive the manager. One request goes out every
    // `send_interval_ms` (tests shorten it instead of waiting seconds).
    explicit CSynchroPacketsManager(SynchroPacketsManagerObserver* observer,
                                    HostClockNs clock = HostClockNs(),
                                    int64_t send_interval_ms = kSendIntervalMs);
    ~CSynchroPacketsManager() override;

    CSynchroPacketsManager(const CSynchroPacketsManager&) = delete;
    CSynchroPacketsManager& operator=(const CSynchroPacketsManager&) = delete;

    // Replaces an input with the same identifier.
    void addInput(const std::string& local_address, const std::string& camera_address,
                  uint16_t local_port, uint16_t camera_port, uint32_t sync_session_id,
                  uint16_t input_id, uint32_t max_round_trip_ms, const std::string& log_prefix);
    void removeInput(uint16_t input_id);

    // IPollingManager::IObserver, on the polling thread.
    void onClientClosed(IPollingManager::IClient& client) override;
    void onClientError(IPollingManager::IClient& client, int error) override;
    void onClientDataReceive(IPollingManager::IClient& client, const CSyncPacket& packet) override;

    // The identifier the next request carries; process-wide and rising.
    static uint64_t NextPacketId();

private:
    using InputMap = std::map<uint16_t, std::shared_ptr<CSyncInput>>;

    void WriterLoop();
    void ProcessingLoop();
    void SendOne(const InputMap& inputs);
    void ProcessInput(CSyncInput& input);
    std::shared_ptr<CSyncInput> FindByClient_locked(const IPollingManager::IClient* client)
        ORVO_REQUIRES(mutex_);
    void MarkInputsChanged_locked() ORVO_REQUIRES(mutex_);

    SynchroPacketsManagerObserver* const observer_;
    const HostClockNs clock_;
    const int64_t send_interval_ms_;

    // Lock order: mutex_, then the polling service's table mutex (add, remove,
    // destruction); the inputs' own mutexes are taken with mutex_ released.
    transport::Mutex mutex_;
    std::condition_variable_any cv_;
    InputMap inputs_ ORVO_GUARDED_BY(mutex_);
    bool stop_ ORVO_GUARDED_BY(mutex_) = false;
    bool writer_inputs_changed_ ORVO_GUARDED_BY(mutex_) = false;
    bool processing_inputs_changed_ ORVO_GUARDED_BY(mutex_) = false;
    bool responses_waiting_ ORVO_GUARDED_BY(mutex_) = false;

    std::unique_ptr<CPollingWsaPoll> polling_;
    std::thread writer_;
    std::thread processing_;
};

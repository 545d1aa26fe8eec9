/*
 * Runs the clock sync for all inputs on three threads. The polling object reports socket events
 * through the onClient* callbacks, which keep only valid answers to each input's own requests. The
 * writer thread sends one request per interval to one chosen input. The processing thread matches
 * stored answers with their pending requests and passes those with an acceptable round trip to the
 * observer. inputs_ and the wake-up flags are shared under mutex_; each thread works outside the
 * lock on its own copy of the input map, refreshed when its changed flag is set.
 */
#include "webcam/transport/clock/synchro_packets_manager.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/thread_name.h"
#include "webcam/base/host_clock.h"
#include "webcam/base/library_log.h"

namespace transport {

// The round trip is truncated to whole milliseconds before the comparison: 8.9 ms against an 8 ms
// limit becomes 8 and is delivered.
RoundTripVerdict JudgeRoundTrip(int64_t request_ns, int64_t response_ns,
                                uint32_t max_round_trip_ms) {
    if (response_ns < request_ns)
        return RoundTripVerdict::kNegative;
    const int64_t round_trip_ms = (response_ns - request_ns) / 1'000'000;
    return round_trip_ms <= int64_t{max_round_trip_ms} ? RoundTripVerdict::kDeliver
                                                       : RoundTripVerdict::kTooLong;
}

}  // namespace transport

namespace {

constexpr uint64_t kInvalidCameraTime = ~uint64_t{0};

// The shared_ptr lets every copy of the returned function use one HostClock instance.
CSynchroPacketsManager::HostClockNs DefaultClock(CSynchroPacketsManager::HostClockNs clock) {
    if (clock)
        return clock;
    auto host_clock = std::make_shared<HostClock>();
    return [host_clock] { return host_clock->now(); };
}

}  // namespace

// One process-wide counter starting at 1, so identifiers grow with time across all managers and
// inputs, as the pruning of pending requests relies on.
uint64_t CSynchroPacketsManager::NextPacketId() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1) + 1;
}

CSynchroPacketsManager::CSynchroPacketsManager(SynchroPacketsManagerObserver* observer,
                                               HostClockNs clock, int64_t send_interval_ms)
    : observer_(observer),
      clock_(DefaultClock(std::move(clock))),
      send_interval_ms_(send_interval_ms) {
    // The polling object exists before either thread starts, and both threads start in the body,
    // after every member they read is initialised.
    polling_ = std::make_unique<CPollingWsaPoll>(this);
    writer_ = std::thread([this] { WriterLoop(); });
    processing_ = std::thread([this] { ProcessingLoop(); });
}

CSynchroPacketsManager::~CSynchroPacketsManager() {
    {
        // Inputs leave polling and stop_ is set under one lock; the joins then wait for any send
        // or processing round already running.
        transport::MutexLock lock(mutex_);
        for (const auto& entry : inputs_)
            polling_->removeClient(entry.second.get());
        inputs_.clear();
        stop_ = true;
    }
    cv_.notify_all();
    writer_.join();
    processing_.join();
    // Last, so that its thread's callbacks into this object end first.
    polling_.reset();
}

void CSynchroPacketsManager::addInput(const std::string& local_address,
                                      const std::string& camera_address, uint16_t local_port,
                                      uint16_t camera_port, uint32_t sync_session_id,
                                      uint16_t input_id, uint32_t max_round_trip_ms,
                                      const std::string& log_prefix) {
    // The socket is created and connected before the lock is taken. A replaced input leaves
    // polling but may live on in a thread's copy until that thread refreshes it.
    auto input =
        std::make_shared<CSyncInput>(input_id, local_address, camera_address, local_port,
                                     camera_port, sync_session_id, max_round_trip_ms, log_prefix);
    {
        transport::MutexLock lock(mutex_);
        const auto old = inputs_.find(input_id);
        if (old != inputs_.end())
            polling_->removeClient(old->second.get());
        inputs_[input_id] = input;
        polling_->addClient(input);  // refused (and not needed) without a descriptor
        MarkInputsChanged_locked();
    }
    cv_.notify_all();
}

void CSynchroPacketsManager::removeInput(uint16_t input_id) {
    {
        transport::MutexLock lock(mutex_);
        const auto it = inputs_.find(input_id);
        // An unknown identifier changes nothing and wakes no thread.
        if (it == inputs_.end())
            return;
        polling_->removeClient(it->second.get());
        inputs_.erase(it);
        MarkInputsChanged_locked();
    }
    cv_.notify_all();
}

void CSynchroPacketsManager::MarkInputsChanged_locked() {
    writer_inputs_changed_ = true;
    processing_inputs_changed_ = true;
}

std::shared_ptr<CSyncInput> CSynchroPacketsManager::FindByClient_locked(
    const IPollingManager::IClient* client) {
    for (const auto& entry : inputs_) {
        // Compared as IClient pointers, because with two base classes the IClient part of a
        // CSyncInput need not sit at the object's own address.
        if (static_cast<const IPollingManager::IClient*>(entry.second.get()) == client)
            return entry.second;
    }
    return nullptr;
}

void CSynchroPacketsManager::onClientClosed(IPollingManager::IClient& client) {
    std::shared_ptr<CSyncInput> input;
    {
        transport::MutexLock lock(mutex_);
        input = FindByClient_locked(&client);
        if (input) {
            inputs_.erase(input->inputId());
            MarkInputsChanged_locked();
        }
    }
    if (!input)
        return;
    cv_.notify_all();
    // The observer is called after mutex_ is released.
    observer_->onSynchroInputDisconnected(input->inputId());
}

void CSynchroPacketsManager::onClientError(IPollingManager::IClient& client, int error) {
    uint16_t input_id = 0;
    {
        transport::MutexLock lock(mutex_);
        if (const auto input = FindByClient_locked(&client))
            input_id = input->inputId();
    }
    // An error from a client no longer in inputs_ is reported with identifier 0.
    observer_->onSynchroInputError(input_id, error);
}

void CSynchroPacketsManager::onClientDataReceive(IPollingManager::IClient& client,
                                                 const CSyncPacket& packet) {
    // Answers carrying the all-ones camera time are dropped before any lookup.
    if (packet.cameraTime() == kInvalidCameraTime)
        return;
    std::shared_ptr<CSyncInput> input;
    {
        transport::MutexLock lock(mutex_);
        input = FindByClient_locked(&client);
    }
    // Stray datagrams, answers for another session and repeated identifiers stop here and never
    // wake the processing thread.
    if (!input || !input->IsOwnAnswer(packet) || !input->StoreResponse(packet))
        return;
    {
        transport::MutexLock lock(mutex_);
        // The flag is set under mutex_ so the processing thread's wait predicate cannot miss it.
        responses_waiting_ = true;
    }
    cv_.notify_all();
}

void CSynchroPacketsManager::WriterLoop() {
    platform::SetCurrentThreadName("SyncWriter");
    InputMap inputs;
    for (;;) {
        {
            transport::MutexLock lock(mutex_);
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(send_interval_ms_);
            // Input changes and spurious wake-ups do not cut the wait short; only stop_ ends it
            // before the deadline, so requests leave at most once per interval for all inputs
            // together.
            while (!stop_ && std::chrono::steady_clock::now() < deadline)
                cv_.wait_until(mutex_, deadline);
            if (stop_)
                break;
            if (writer_inputs_changed_) {
                inputs = inputs_;
                writer_inputs_changed_ = false;
            }
        }
        SendOne(inputs);
    }
}

void CSynchroPacketsManager::SendOne(const InputMap& inputs) {
    // An input whose socket could not be set up has nothing to send on.
    CSyncInput* chosen = nullptr;
    for (const auto& entry : inputs) {
        CSyncInput* input = entry.second.get();
        if (input->descriptor() < 0)
            continue;
        if (chosen == nullptr) {
            chosen = input;
            continue;
        }
        // While either input has sent fewer than kEagerRequests, the one with fewer sends wins; an
        // input with 3 sends beats one with 100 if 3 is below that threshold. After that, the
        // input sent to longest ago wins.
        const bool input_eager = input->sentCount() < kEagerRequests;
        const bool chosen_eager = chosen->sentCount() < kEagerRequests;
        if (input_eager || chosen_eager) {
            // Map order makes the lowest identifier win among equals.
            if (input->sentCount() < chosen->sentCount())
                chosen = input;
        } else if (input->lastSendNs() < chosen->lastSendNs()) {
            chosen = input;
        }
    }
    if (chosen == nullptr)
        return;
    // An identifier is used up even when the send fails.
    const uint64_t packet_id = NextPacketId();
    const int err = chosen->SendRequest(packet_id, clock_());
    if (err == 0)
        return;
    transport::LibraryLog(transport::kLogError,
                          "CSynchroPacketsManager::WriteThreadEntryPoint() send to input:[%s] - "
                          "fd:[%d] failed: [%d] - [%s]",
                          chosen->logName().c_str(), chosen->descriptor(), err,
                          platform::net::ErrorText(err).c_str());
    // A failing input stays in the map and may be chosen again at the next interval.
    observer_->onSynchroInputError(chosen->inputId(), err);
}

void CSynchroPacketsManager::ProcessingLoop() {
    platform::SetCurrentThreadName("SyncProcessing");
    InputMap inputs;
    for (;;) {
        {
            transport::MutexLock lock(mutex_);
            lock.Wait(cv_, [this]() ORVO_NO_THREAD_SAFETY_ANALYSIS {
                return stop_ || responses_waiting_ || processing_inputs_changed_;
            });
            if (stop_)
                break;
            // Cleared before the inputs are drained, so answers stored during the drain set it
            // again and cause another pass.
            responses_waiting_ = false;
            if (processing_inputs_changed_) {
                inputs = inputs_;
                processing_inputs_changed_ = false;
            }
        }
        for (const auto& entry : inputs)
            ProcessInput(*entry.second);
    }
}

void CSynchroPacketsManager::ProcessInput(CSyncInput& input) {
    // Answers come in packet-identifier order; each pending request is claimed once, so an answer
    // whose request was pruned for age or already claimed is dropped.
    for (const auto& [packet_id, packet] : input.TakeResponses()) {
        int64_t request_ns = 0;
        if (!input.TakePending(packet_id, &request_ns))
            continue;  // never sent, or answered before
        const auto response_ns = static_cast<int64_t>(packet.receiveTime());
        switch (transport::JudgeRoundTrip(request_ns, response_ns, input.maxRoundTripMs())) {
            case transport::RoundTripVerdict::kDeliver:
                observer_->onSynchroPacketReady(input.inputId(), packet.cameraTime(), request_ns,
                                                response_ns);
                break;
            case transport::RoundTripVerdict::kNegative: {
                const std::string line =
                    "CSynchroPacketsManager::onClientDataReceive(): packet_id:[" +
                    std::to_string(packet_id) + "] - diff:[" +
                    std::to_string((response_ns - request_ns) / 1'000'000) + "]ms " +
                    "request_time():[" + std::to_string(request_ns / 1'000'000) + "] " +
                    "receive_time():[" + std::to_string(response_ns / 1'000'000) + "] ";
                transport::LibraryLog(transport::kLogError, "%s", line.c_str());
                break;
            }
            // Too-long round trips are dropped without a log line, unlike negative ones.
            case transport::RoundTripVerdict::kTooLong:
                break;
        }
    }
}

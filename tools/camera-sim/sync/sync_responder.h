#pragma once
// The simulated camera's clock: answers "CMRP" clock-sync requests on its
// sync port with its own time in 960 kHz ticks. The clock can be offset,
// run fast or slow, jump backwards once, and the link can lose requests or
// hold back a share of the answers.
//
// Request, 16 bytes:  "CMRP" | session id (u32) | packet id (u64)
// Answer,  24 bytes:  "CMRP" | session id (u32) | camera time (u64) | packet id (u64)
// all little-endian. The camera reads its clock when the request arrives; a
// held-back answer carries that reading, as if the network slowed it down.

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace camera_sim {

struct SyncResponderOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks one (see SyncResponder::port)
    // Camera clock at the responder's start, in ticks.
    int64_t offset_ticks = 0;
    // How much faster than the host the camera clock runs, in parts per million.
    double drift_ppm = 0.0;
    // Share of answers held back by a delay drawn evenly from [min, max].
    double delay_fraction = 0.0;
    int64_t delay_min_us = 0;
    int64_t delay_max_us = 0;
    // Share of requests never answered.
    double loss = 0.0;
    // Once this long after the start, the camera clock steps back by
    // `jump_back_ticks` (negative: no jump).
    int64_t jump_after_ms = -1;
    int64_t jump_back_ticks = 0;
    uint32_t seed = 1;
};

class SyncResponder {
public:
    // Host nanoseconds on HostClock's time base; tests pass a fake one.
    using HostClockNs = std::function<int64_t()>;

    static constexpr double kTicksPerNs = 960000.0 / 1e9;

    // Binds the socket and starts answering. Throws std::runtime_error when
    // the socket cannot be set up.
    explicit SyncResponder(const SyncResponderOptions& options, HostClockNs clock = HostClockNs());
    ~SyncResponder();

    SyncResponder(const SyncResponder&) = delete;
    SyncResponder& operator=(const SyncResponder&) = delete;

    uint16_t port() const { return port_; }

    // The camera clock at host time `host_ns`, and the host time at which it
    // reads `camera_ticks` (both leaving out the jump).
    int64_t CameraTicksAt(int64_t host_ns) const;
    int64_t HostNsAt(int64_t camera_ticks) const;
    int64_t startHostNs() const { return start_ns_; }

    uint64_t requestsSeen() const { return requests_.load(); }
    uint64_t answersSent() const { return answers_.load(); }

private:
    void Run();

    const SyncResponderOptions options_;
    const HostClockNs clock_;
    int64_t start_ns_ = 0;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> answers_{0};
    std::thread thread_;  // last: started when everything above is set
};

}  // namespace camera_sim

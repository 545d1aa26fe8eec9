#pragma once
// SetServiceStatus for a service under systemd: the state record the service
// keeps, and the readiness and stopping notices systemd's Type=notify waits
// for (sent to $NOTIFY_SOCKET when it is set).

#include <cstdint>
#include <mutex>
#include <string>

namespace devhost {

// The Windows service state values.
enum class ServiceState : uint32_t {
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4,
};

class ServiceStatus {
public:
    // Callable from the service thread and the control handler alike.
    void Report(ServiceState state, uint32_t wait_hint_ms);

    ServiceState state() const;
    // Counts up from 1 through pending states; 0 while running or stopped.
    uint32_t check_point() const;
    uint32_t wait_hint_ms() const;

private:
    mutable std::mutex mutex_;
    ServiceState state_ = ServiceState::kStopped;  // guarded by mutex_
    uint32_t check_point_ = 0;                     // guarded by mutex_
    uint32_t wait_hint_ms_ = 0;                    // guarded by mutex_
};

// One sd_notify message ("READY=1", ...); nothing when $NOTIFY_SOCKET is unset.
void NotifySystemd(const std::string& message);

}  // namespace devhost

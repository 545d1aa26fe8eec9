/*
 * Keeps a service's state, check point and wait hint under one mutex, and tells systemd through
 * the $NOTIFY_SOCKET datagram socket when the service becomes running or starts stopping. Report
 * updates all three fields together under the lock and sends the notice only after releasing it,
 * so the socket call never holds up callers of state(), check_point() or wait_hint_ms().
 */
#include "orvo-devhost/service/service_status.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include "platform/unix_socket.h"

namespace devhost {

void ServiceStatus::Report(ServiceState state, uint32_t wait_hint_ms) {
    std::string notice;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool pending =
            state == ServiceState::kStartPending || state == ServiceState::kStopPending;
        // Each pending report advances the check point: a second kStartPending after the first
        // gives 2. Any other state resets it to 0.
        check_point_ = pending ? check_point_ + 1 : 0;
        // systemd hears of state changes; repeated reports only move the check point.
        if (state != state_) {
            if (state == ServiceState::kRunning)
                notice = "READY=1";
            if (state == ServiceState::kStopPending)
                notice = "STOPPING=1";
        }
        state_ = state;
        wait_hint_ms_ = wait_hint_ms;
    }
    // The notice is sent outside the lock. It stays empty when the state is unchanged, or when the
    // new state is kStartPending or kStopped.
    if (!notice.empty())
        NotifySystemd(notice);
}

ServiceState ServiceStatus::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

uint32_t ServiceStatus::check_point() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return check_point_;
}

uint32_t ServiceStatus::wait_hint_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wait_hint_ms_;
}

void NotifySystemd(const std::string& message) {
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    if (socket_path == nullptr || socket_path[0] == '\0')
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(socket_path);
    // A path as long as sun_path or longer is not used, and nothing is sent.
    if (length >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, socket_path, length);
    // "@name" is a socket in the abstract namespace.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return;
    // The length counts only the path bytes, with no terminator. An abstract name needs this,
    // since every byte after its leading zero is part of the name.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    (void)::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), size);
}

}  // namespace devhost

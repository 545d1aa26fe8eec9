// orvo-devhost: the device service. It runs in the foreground under systemd
// (packaging/orvo-devhost.service) and reads no command line; where it keeps
// its pipe, its state and the device sockets comes from ORVO_PIPE_DIR,
// ORVO_DEVHOST_STATE and ORVO_DEVICE_ROOT (for unprivileged runs).
// SIGTERM stops it, SIGINT shuts it down; reports go to syslog.

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "orvo-devhost/service/devhost_service.h"
#include "orvo-devhost/service/event_sink.h"
#include "orvo-devhost/vdev/virtual_device.h"
#include "platform/termination.h"

namespace {

// Up to 64 devices with 16 readers each, the pipe's clients and the
// listeners need more descriptors than the usual soft limit of 1024. Running
// out is handled, but it should take far more than ordinary use.
constexpr rlim_t kWantedDescriptors = 8192;

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWantedDescriptors)
        return;
    limit.rlim_cur = std::min(limit.rlim_max, kWantedDescriptors);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
    vdev::ReturnLargeBlocksWhenFreed();
    RaiseDescriptorLimit();
    devhost::SyslogEventSink events;
    const int signal_fd = platform::TerminationSignalFd();
    if (signal_fd < 0) {
        events.Report(platform::EventType::kError,
                      "StartServiceCtrlDispatcher failed with " + std::to_string(errno));
        return 1;
    }
    devhost::DevhostService service(devhost::DevhostOptions::FromEnvironment(), &events);
    return devhost::RunServiceDispatcher(&service, signal_fd);
}

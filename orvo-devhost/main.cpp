// orvo-devhost: the device service. It runs in the foreground under systemd
// (packaging/orvo-devhost.service) and reads no command line; where it keeps
// its pipe, its state and the device sockets comes from ORVO_PIPE_DIR,
// ORVO_DEVHOST_STATE and ORVO_DEVICE_ROOT (for unprivileged runs).
// SIGTERM stops it, SIGINT shuts it down; reports go to syslog.

#include <cerrno>

#include "orvo-devhost/service/devhost_service.h"
#include "orvo-devhost/service/event_sink.h"
#include "platform/termination.h"

int main() {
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

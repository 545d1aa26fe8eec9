/*
 * Runs the device service. A service thread restores the registry, starts the drivers and then
 * serves the pipe until a stop event. Meanwhile the main thread turns termination signals into
 * stop controls. Run and Control share stop_event_, an eventfd that Control writes and the pipe
 * server watches, and status_, which both update. RunServiceDispatcher waits on a second eventfd,
 * which the service thread writes when Run returns, and joins that thread before handing back its
 * result.
 */
#include "orvo-devhost/service/devhost_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "common/pipe_protocol.h"
#include "orvo-devhost/service/command_dispatcher.h"
#include "orvo-devhost/service/device_registry.h"
#include "orvo-devhost/service/device_setup.h"
#include "orvo-devhost/service/driver_host.h"
#include "orvo-devhost/service/event_sink.h"
#include "orvo-devhost/service/pipe_server.h"
#include "platform/named_pipe.h"
#include "platform/paths.h"

namespace devhost {
namespace {

// How long the service asks to be given for starting.
constexpr uint32_t kStartWaitHintMs = 3000;

std::string FailedWith(const char* call, int code) {
    return std::string(call) + " failed with " + std::to_string(code);
}

// Adds 1 to the eventfd's counter, which wakes whoever polls it. Returns false on a failed or
// short write.
bool SignalEvent(int fd) {
    const uint64_t one = 1;
    return ::write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

// Gives the folder for mkpath: "/run/orvo/pipe" gives "/run/orvo", "/pipe" gives "/", and a bare
// name gives ".".
std::string ParentFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

DevhostOptions DevhostOptions::FromEnvironment() {
    DevhostOptions options;
    options.pipe_path = platform::NamedPipeSocketPath(devpipe::kPipeName);
    options.state_dir = platform::DevhostStateDir();
    options.device_root = platform::DeviceRoot();
    return options;
}

// The stop eventfd is non-blocking, so a write that would overflow its counter fails instead of
// blocking the control handler.
DevhostService::DevhostService(DevhostOptions options, IEventSink* events)
    : options_(std::move(options)),
      events_(events),
      stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

int DevhostService::Run() {
    events_->Report(platform::EventType::kInformation, "## ServiceMain");
    status_.Report(ServiceState::kStartPending, kStartWaitHintMs);
    // Without the stop event nothing could end the pipe loop, so the service reports stopped and
    // returns 1.
    if (!stop_event_.valid()) {
        events_->Report(platform::EventType::kError, FailedWith("CreateEvent", errno));
        status_.Report(ServiceState::kStopped, 0);
        return 1;
    }

    // The devices come back first, so a client served by the new pipe sees
    // them as they were before the restart.
    DeviceRegistry registry(QString::fromStdString(options_.state_dir + "/devices"));
    QStringList problems;
    // Load skips files it cannot use and lists why. Each reason is reported, and the service goes
    // on with the devices that loaded.
    registry.Load(&problems);
    for (const QString& problem : problems) {
        events_->Report(platform::EventType::kError, "Device registry: " + problem.toStdString());
    }
    VirtualDeviceHost drivers(options_.device_root);
    DeviceSetup setup(&registry, &drivers, events_);
    // Endpoint repair and driver start both happen before the pipe exists, so requests only arrive
    // once the drivers are started.
    setup.RepairEndpoints();
    setup.StartDrivers();
    CommandDispatcher dispatcher(&setup);

    int err = 0;
    // The socket's folder is created first. An empty pipe_path skips CreatePipe and takes the
    // error path with err still 0.
    QDir().mkpath(QString::fromStdString(ParentFolder(options_.pipe_path)));
    platform::UniqueFd listener = options_.pipe_path.empty()
                                      ? platform::UniqueFd()
                                      : PipeServer::CreatePipe(options_.pipe_path, &err);
    // Drivers that were already started are stopped again before returning 1.
    if (!listener.valid()) {
        events_->Report(platform::EventType::kError, "CreateNamedPipeA Error");
        events_->Report(platform::EventType::kError, FailedWith("CreateNamedPipeA", err) + " (" +
                                                         options_.pipe_path + ": " +
                                                         std::strerror(err) + ")");
        setup.StopDrivers();
        status_.Report(ServiceState::kStopped, 0);
        return 1;
    }
    events_->Report(platform::EventType::kSuccess, "orvo-service-input");
    // Running once the pipe listens: whoever waits for readiness can call at once.
    status_.Report(ServiceState::kRunning, 0);

    // The handler passes each request to dispatcher.Dispatch. The dispatcher and setup are locals
    // of Run and outlive the server, which ends within this scope.
    PipeServer server(
        std::move(listener),
        [&dispatcher](const uint8_t* request, size_t size, const ClientIdentity& client) {
            return dispatcher.Dispatch(request, size, client);
        },
        events_, options_.client_timeout);
    // Blocks until the stop event is written (true) or the loop fails (false).
    const bool stopped = server.Run(stop_event_.get());

    // Drivers stop before the socket file is unlinked and the stopped state is reported.
    setup.StopDrivers();
    ::unlink(options_.pipe_path.c_str());
    status_.Report(ServiceState::kStopped, 0);
    // A loop that failed ends the process with an error, so systemd restarts it.
    return stopped ? 0 : 1;
}

// Other codes return at once. Writing the event is what ends server.Run. The final report repeats
// whatever state status_ holds at that moment.
void DevhostService::Control(uint32_t control) {
    if (control != kControlStop && control != kControlShutdown)
        return;
    status_.Report(ServiceState::kStopPending, 0);
    events_->Report(platform::EventType::kInformation,
                    control == kControlStop ? "ControlHandler: Service wants to stop"
                                            : "ControlHandler: Service wants to shutdown");
    if (!SignalEvent(stop_event_.get())) {
        events_->Report(platform::EventType::kError, FailedWith("SetEvent", errno));
    }
    status_.Report(status_.state(), 0);
}

// The ended eventfd is written by the service thread once Run has returned.
int RunServiceDispatcher(DevhostService* service, int signal_fd) {
    const platform::UniqueFd ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ended.valid())
        return 1;
    int result = 0;
    std::thread service_thread([service, &result, fd = ended.get()] {
        result = service->Run();
        SignalEvent(fd);
    });
    // The loop ends when the ended event fires, or on a poll error other than EINTR. In both cases
    // join then waits for Run to finish.
    for (;;) {
        pollfd entries[2] = {{ended.get(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (entries[0].revents != 0)
            break;
        if (entries[1].revents == 0)
            continue;
        // Each byte read stands for one signal and is compared with the signal numbers; up to 16
        // are handled per read.
        char received[16] = {};
        const ssize_t n = ::read(signal_fd, received, sizeof(received));
        // On end of file or a hard error, -1 makes poll ignore that entry, so only the ended event
        // can end the loop from then on.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            signal_fd = -1;  // no controls can come any more; the service runs on
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (received[i] == SIGTERM)
                service->Control(kControlStop);
            if (received[i] == SIGINT)
                service->Control(kControlShutdown);
        }
    }
    service_thread.join();
    return result;
}

}  // namespace devhost

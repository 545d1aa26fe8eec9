#pragma once
// The device service: its service main (devices, pipe, loop), its control
// handler, and the dispatcher that turns termination signals into controls.
//
// Threads: the dispatcher (the process's main thread) waits for signals and
// calls Control(); the service thread runs Run() and, inside it, the pipe
// loop, the command dispatch and every device operation.

#include <chrono>
#include <cstdint>
#include <string>

#include "orvo-devhost/service/service_status.h"
#include "platform/unix_socket.h"

namespace devhost {

class IEventSink;

struct DevhostOptions {
    std::string pipe_path;    // the pipe's socket
    std::string state_dir;    // the device registry lives in <state_dir>/devices
    std::string device_root;  // the stand-ins' interface folders
    // How long a pipe client has for each request and each answer. A caller
    // sends its request as soon as it is connected, so this only has to ride
    // out a busy moment; it bounds how long an idle connection holds a slot.
    std::chrono::milliseconds client_timeout{500};

    // The platform's paths (ORVO_PIPE_DIR, ORVO_DEVHOST_STATE, ORVO_DEVICE_ROOT).
    static DevhostOptions FromEnvironment();
};

// The Windows control codes the handler acts on; all others are ignored.
enum ServiceControlCode : uint32_t {
    kControlStop = 1,
    kControlShutdown = 5,
};

class DevhostService {
public:
    DevhostService(DevhostOptions options, IEventSink* events);
    DevhostService(const DevhostService&) = delete;
    DevhostService& operator=(const DevhostService&) = delete;

    // The service main. Returns 0 after a stop, 1 when the service could not
    // serve (its stop event or its pipe could not be made, or waiting failed).
    int Run();

    // The control handler; any thread, any time (also before Run()).
    void Control(uint32_t control);

    const ServiceStatus& status() const { return status_; }

private:
    DevhostOptions options_;
    IEventSink* events_;
    ServiceStatus status_;
    // Made at construction so a control that comes before Run() is not lost;
    // written by the control handler, watched by the pipe loop.
    platform::UniqueFd stop_event_;
};

// StartServiceCtrlDispatcher: runs the service main on a thread of its own
// and turns the bytes of `signal_fd` (platform::TerminationSignalFd) into
// controls: SIGTERM stop, SIGINT shutdown, anything else ignored. Returns the
// service main's result once it has ended.
int RunServiceDispatcher(DevhostService* service, int signal_fd);

}  // namespace devhost

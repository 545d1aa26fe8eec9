// orvo-vdev-host: serves virtual cameras and microphones under a device root
// until SIGTERM or SIGINT, for tests and demos that run without the device
// service.
//
//   orvo-vdev-host [--root DIR] (--camera NNNN | --microphone NNNN)...
//
// Prints "ready" once every socket listens. Exit codes: 0 after a termination
// signal, 1 when a device cannot start, 2 for bad arguments.

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvo-devhost/vdev/interface_path.h"
#include "orvo-devhost/vdev/virtual_device.h"
#include "platform/paths.h"
#include "platform/termination.h"

namespace {

// Each of these is returned straight from main, which also returns 0 itself after a termination
// signal.
constexpr int kExitBadArguments = 2;
constexpr int kExitDeviceFailed = 1;

// One --camera or --microphone option. ParseArguments always sets kind, so kUnknown never reaches
// VirtualDevice::Start.
struct DeviceRequest {
    vdev::DeviceKind kind = vdev::DeviceKind::kUnknown;
    int instance_number = 0;
};

// An empty root means no --root was given. ParseArguments replaces it with platform::DeviceRoot()
// only after the whole command line has been read.
struct Options {
    std::string root;
    std::vector<DeviceRequest> devices;
};

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: orvo-vdev-host [--root DIR] (--camera NNNN | --microphone NNNN)...\n"
                 "  --root DIR         device root (default: $ORVO_DEVICE_ROOT or "
                 "/run/orvo/devices)\n"
                 "  --camera NNNN      serve camera instance NNNN (repeatable)\n"
                 "  --microphone NNNN  serve microphone instance NNNN (repeatable)\n");
}

// Options come in pairs, so each pass takes an option and its value. The first problem stops the
// parse and is written to *error. A later --root replaces an earlier one. The parse fails if no
// device was asked for.
bool ParseArguments(int argc, char** argv, Options* options, std::string* error) {
    // Keyed by kind and parsed number, so camera 1 and microphone 1 may both be served. A repeat
    // is found by its number, not by how its value is spelled.
    std::set<std::pair<vdev::DeviceKind, int>> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--root" && arg != "--camera" && arg != "--microphone") {
            *error = "unknown option " + arg;
            return false;
        }
        // Checked before argv[++i], so an option at the end of the line never reads past argv[argc
        // - 1].
        if (i + 1 >= argc) {
            *error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--root") {
            if (value.empty()) {
                *error = "--root needs a folder";
                return false;
            }
            options->root = value;
            continue;
        }
        DeviceRequest device;
        // Only --camera and --microphone get here, because --root continues the loop above.
        device.kind = arg == "--camera" ? vdev::DeviceKind::kCamera : vdev::DeviceKind::kMicrophone;
        if (!vdev::ParseInstanceNumber(value, &device.instance_number)) {
            *error = arg + " needs an instance number of up to four digits, not '" + value + "'";
            return false;
        }
        if (!seen.insert({device.kind, device.instance_number}).second) {
            *error = arg + " " + value + " given twice";
            return false;
        }
        options->devices.push_back(device);
    }
    if (options->devices.empty()) {
        *error = "nothing to serve: give --camera or --microphone";
        return false;
    }
    if (options->root.empty())
        options->root = platform::DeviceRoot();
    return true;
}

// Waits for SIGTERM or SIGINT (or SIGHUP, which the same descriptor reports).
void WaitForTermination(int signal_fd) {
    pollfd entry{signal_fd, POLLIN, 0};
    // An infinite timeout, retried only when a signal interrupts the wait. Readiness or any other
    // poll error returns, and main then shuts down either way.
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    vdev::ReturnLargeBlocksWhenFreed();
    Options options;
    std::string error;
    // Help is recognised only as the sole argument. Anywhere else ParseArguments rejects it as an
    // unknown option.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        PrintUsage(stdout);
        return 0;
    }
    if (!ParseArguments(argc, argv, &options, &error)) {
        std::fprintf(stderr, "orvo-vdev-host: %s\n", error.c_str());
        PrintUsage(stderr);
        return kExitBadArguments;
    }

    // Before any socket exists, so a signal that comes early still ends the
    // host cleanly and its socket files are removed.
    const int signal_fd = platform::TerminationSignalFd();
    if (signal_fd < 0) {
        std::fprintf(stderr, "orvo-vdev-host: cannot watch for termination signals\n");
        return kExitDeviceFailed;
    }

    // Owning pointers: if a later device fails to start, returning destroys the ones already
    // started.
    std::vector<std::unique_ptr<vdev::VirtualDevice>> devices;
    for (const DeviceRequest& request : options.devices) {
        auto device =
            vdev::VirtualDevice::Start(request.kind, request.instance_number, options.root, &error);
        if (!device) {
            std::fprintf(stderr, "orvo-vdev-host: cannot start %s %04d: %s\n",
                         vdev::DeviceKindName(request.kind), request.instance_number,
                         error.c_str());
            return kExitDeviceFailed;
        }
        devices.push_back(std::move(device));
    }

    // Printed only after every Start has succeeded. The flush matters when stdout is a pipe, which
    // is fully buffered, so a waiting test sees the line at once.
    std::printf("ready\n");
    std::fflush(stdout);

    WaitForTermination(signal_fd);

    // Activity is read after the signal and before the devices are destroyed.
    for (const auto& device : devices) {
        const vdev::DeviceActivity activity = device->activity();
        std::fprintf(stderr,
                     "orvo-vdev-host: %s %04d: %llu records, %llu requests refused, "
                     "%llu records dropped by slow readers\n",
                     vdev::DeviceKindName(device->kind()), device->instance_number(),
                     static_cast<unsigned long long>(activity.records_completed),
                     static_cast<unsigned long long>(activity.requests_refused),
                     static_cast<unsigned long long>(activity.records_dropped));
    }
    // Destroys the devices, in the order they were started, before main returns.
    devices.clear();
    return 0;
}

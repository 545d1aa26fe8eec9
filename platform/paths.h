#pragma once
// Where the Linux stand-ins of Windows objects live. Each default can be moved
// by an environment variable, so tests and unprivileged demos run side by side.

#include <string>

namespace platform {

// Folder that holds one sub-folder per virtual device interface
// (ORVO_DEVICE_ROOT, default /run/orvo/devices).
std::string DeviceRoot();

// Folder of the service pipe socket (ORVO_PIPE_DIR, default /run/orvo).
std::string PipeDir();

// Persistent state of the device service (ORVO_DEVHOST_STATE, default /var/lib/orvo-devhost).
std::string DevhostStateDir();

}  // namespace platform

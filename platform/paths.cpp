/*
 * Each runtime folder comes from its environment variable when that variable is set and non-empty,
 * and otherwise from a fixed default.
 */
#include "platform/paths.h"

#include <cstdlib>

namespace platform {
namespace {

std::string FromEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string DeviceRoot() {
    return FromEnv("ORVO_DEVICE_ROOT", "/run/orvo/devices");
}
std::string PipeDir() {
    return FromEnv("ORVO_PIPE_DIR", "/run/orvo");
}
std::string DevhostStateDir() {
    return FromEnv("ORVO_DEVHOST_STATE", "/var/lib/orvo-devhost");
}

}  // namespace platform

#pragma once
// Command line of orvo-vdev-reader.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "orvo-devhost/vdev/interface_path.h"

namespace vdev_reader {

enum class OutputFormat {
    kUnknown = 0,
    kPng,
    kY4m,
    kWav,
};

struct Options {
    std::string device_folder;
    uint32_t requested_height = 720;
    std::string out_path;
    std::optional<uint64_t> count;
    std::optional<double> duration_seconds;
    OutputFormat format = OutputFormat::kUnknown;
    vdev::DeviceKind kind = vdev::DeviceKind::kUnknown;
};

// Fills *options from argv; false with a message for anything the reader
// cannot act on. The device kind comes from the folder's name, or from the
// output format when the folder is named otherwise.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

void PrintUsage(std::FILE* to);

}  // namespace vdev_reader

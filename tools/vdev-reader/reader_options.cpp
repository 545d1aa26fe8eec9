/*
 * Turns the reader's argv into an Options, or into an error message when it cannot. Each
 * recognised flag takes the next argument as its value, and numbers and format names are checked
 * as they are read. After the loop, the required fields are enforced and the gaps are filled. The
 * format falls back to the --out path's extension, and the device kind falls back to the format
 * when the folder does not give one. A final check refuses a format the device kind cannot
 * produce. The helpers in the anonymous namespace only parse text; PrintUsage only prints the
 * help.
 */
#include "tools/vdev-reader/reader_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vdev_reader {
namespace {

// Takes its argument by value so the caller's string is left alone. Each char goes through
// unsigned char because std::tolower is undefined for negative values other than EOF.
std::string Lowercase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Matching ignores case, so "PNG", "Png" and "png" all give kPng; any other text, including an
// empty one, gives kUnknown.
OutputFormat FormatFromName(const std::string& name) {
    const std::string lower = Lowercase(name);
    if (lower == "png")
        return OutputFormat::kPng;
    if (lower == "y4m")
        return OutputFormat::kY4m;
    if (lower == "wav")
        return OutputFormat::kWav;
    return OutputFormat::kUnknown;
}

OutputFormat FormatFromExtension(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory name: "/tmp/out.d/frame" has its dot at 8
    // and its slash at 10, so it has no extension and gives kUnknown.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return OutputFormat::kUnknown;
    }
    // Everything after the last dot is the extension: "shot.PNG" gives kPng, and "out." gives an
    // empty name and so kUnknown.
    return FormatFromName(path.substr(dot + 1));
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
    // Demanding a leading digit stops strtoull from accepting leading spaces, a '+' or a '-';
    // otherwise "-1" would wrap round to a huge value.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    // ERANGE catches values beyond unsigned long long, *end catches trailing text such as "12px",
    // and `max` narrows the range for the caller.
    if (errno != 0 || *end != '\0' || parsed > max)
        return false;
    *value = parsed;
    return true;
}

bool ParseSeconds(const std::string& text, double* value) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // Rejects "inf", "nan", zero, negatives, text after the number, and values whose magnitude is
    // out of range (errno ERANGE, as with "1e999").
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed <= 0)
        return false;
    *value = parsed;
    return true;
}

}  // namespace

void PrintUsage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: orvo-vdev-reader --device DIR --out PATH [--height N] [--count N]\n"
        "                        [--duration SECONDS] [--format png|y4m|wav]\n"
        "  --device DIR        interface folder of a virtual camera or microphone\n"
        "  --out PATH          pictures: PATH, or PATH numbered (out-0001.png) when more than\n"
        "                      one picture may come; a %%04d in PATH sets where the number goes\n"
        "  --height N          picture height to ask the camera for (default 720)\n"
        "  --count N           stop after N pictures or audio packets\n"
        "  --duration SECONDS  stop after this long\n"
        "  --format F          png (one file per picture), y4m (one stream, 30 fps),\n"
        "                      wav (16-bit stereo 48 kHz); default from PATH's extension\n"
        "Without --count or --duration the reader runs until SIGINT or SIGTERM.\n");
}

// Every flag needs a value and may be repeated; the last occurrence wins. Anything not in the
// list, "--help" included, is an unknown option and ends parsing at once.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool known = arg == "--device" || arg == "--height" || arg == "--out" ||
                           arg == "--count" || arg == "--duration" || arg == "--format";
        if (!known) {
            *error = "unknown option " + arg;
            return false;
        }
        // This runs before the value is taken, so a flag in the last position never reads past
        // argv.
        if (i + 1 >= argc) {
            *error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--device") {
            options->device_folder = value;
        } else if (arg == "--out") {
            options->out_path = value;
        } else if (arg == "--height") {
            uint64_t height = 0;
            // Height accepts 0 through UINT32_MAX, so the later narrowing to uint32_t cannot lose
            // digits.
            if (!ParseUnsigned(value, UINT32_MAX, &height)) {
                *error = "--height needs a number, not '" + value + "'";
                return false;
            }
            options->requested_height = static_cast<uint32_t>(height);
        } else if (arg == "--count") {
            uint64_t count = 0;
            // Count must be at least 1; UINT64_MAX as the limit leaves only strtoull's own
            // overflow check in force.
            if (!ParseUnsigned(value, UINT64_MAX, &count) || count == 0) {
                *error = "--count needs a number above 0, not '" + value + "'";
                return false;
            }
            options->count = count;
        } else if (arg == "--duration") {
            double seconds = 0;
            if (!ParseSeconds(value, &seconds)) {
                *error = "--duration needs seconds above 0, not '" + value + "'";
                return false;
            }
            options->duration_seconds = seconds;
        } else {
            // Reached only for "--format", because the `known` check has already excluded every
            // other flag.
            options->format = FormatFromName(value);
            if (options->format == OutputFormat::kUnknown) {
                *error = "--format must be png, y4m or wav, not '" + value + "'";
                return false;
            }
        }
    }
    if (options->device_folder.empty()) {
        *error = "--device is required";
        return false;
    }
    if (options->out_path.empty()) {
        *error = "--out is required";
        return false;
    }
    // An explicit --format wins; the extension is consulted only when no --format was given.
    if (options->format == OutputFormat::kUnknown) {
        options->format = FormatFromExtension(options->out_path);
        if (options->format == OutputFormat::kUnknown) {
            *error = "cannot tell the format from '" + options->out_path + "'; give --format";
            return false;
        }
    }
    const bool audio_format = options->format == OutputFormat::kWav;
    // When the folder's name gives no kind, the format decides it: wav means a microphone, png or
    // y4m a camera, so the check below can only fail when the folder names a kind.
    options->kind = vdev::KindOfInterfaceFolder(options->device_folder);
    if (options->kind == vdev::DeviceKind::kUnknown) {
        options->kind = audio_format ? vdev::DeviceKind::kMicrophone : vdev::DeviceKind::kCamera;
    }
    // Rejects wav from a camera and png or y4m from a microphone; the message names the kind and
    // says which output it gives.
    if (audio_format != (options->kind == vdev::DeviceKind::kMicrophone)) {
        *error = std::string("a ") + vdev::DeviceKindName(options->kind) +
                 (audio_format ? " gives pictures, not wav" : " gives audio: use wav");
        return false;
    }
    return true;
}

}  // namespace vdev_reader

/*
 * Counts Intel graphics adapters from a sysfs DRM class folder. CountIntelAdapters walks the
 * folder's entries and keeps only render nodes. It reads each node's PCI vendor and class through
 * ReadHexAttribute and counts the Intel display controllers. QueryAdaptersNumber points it at
 * /sys/class/drm.
 */
#include "webcam/decoders/quicksync_detect.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace quicksync {
namespace {

constexpr unsigned long kIntelVendorId = 0x8086;
constexpr unsigned long kDisplayControllerClass = 0x03;

// A sysfs attribute such as "0x8086\n"; false when absent or not a number.
bool ReadHexAttribute(const std::filesystem::path& path, unsigned long* value) {
    // Only the first whitespace-separated token is read, so the newline that ends a sysfs value is
    // never part of text.
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) {
        return false;
    }
    try {
        size_t used = 0;
        *value = std::stoul(text, &used, 16);
        // Trailing characters make the attribute invalid: "0x80zz" parses as 0x80, but only 4 of
        // its 6 characters are used, so the answer is false. Base 16 also accepts a leading 0x.
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

mfxStatus CountIntelAdapters(const std::string& drm_class_dir, mfxU32* count) {
    if (count == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    *count = 0;
    std::error_code error;
    std::filesystem::directory_iterator it(drm_class_dir, error);
    if (error) {
        return error == std::errc::no_such_file_or_directory ? MFX_ERR_NONE : MFX_ERR_UNKNOWN;
    }
    mfxU32 found = 0;
    // increment reports a failed read through error instead of throwing, and that error is checked
    // once the loop ends.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        if (entry.path().filename().string().rfind("renderD", 0) != 0) {
            continue;
        }
        const std::filesystem::path device = entry.path() / "device";
        unsigned long vendor = 0;
        unsigned long device_class = 0;
        if (ReadHexAttribute(device / "vendor", &vendor) && vendor == kIntelVendorId &&
            ReadHexAttribute(device / "class", &device_class) &&
            (device_class >> 16) == kDisplayControllerClass) {
            ++found;
        }
    }
    if (error) {
        return MFX_ERR_UNKNOWN;
    }
    *count = found;
    return MFX_ERR_NONE;
}

mfxStatus QueryAdaptersNumber(mfxU32* count) {
    return CountIntelAdapters("/sys/class/drm", count);
}

}  // namespace quicksync

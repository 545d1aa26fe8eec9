/*
 * Names the folders and sockets a virtual device instance is reached through. It maps a device
 * kind and instance number, or an instance id, to a folder name ending in the kind's interface
 * class GUID, and maps a folder path back to its kind by that ending. Each builder returns an
 * empty string for input it does not accept, and InterfaceFolderPath passes an empty name on as an
 * empty path.
 */
#include "orvo-devhost/vdev/interface_path.h"

#include <cctype>
#include <cstdio>

namespace vdev {
namespace {

// Interface class GUIDs the producer searches for; they tell a camera folder
// from a microphone folder.
constexpr char kCameraInterfaceClass[] = "{5b40f186-6d4a-48a6-8348-815d7ddc2051}";
constexpr char kMicrophoneInterfaceClass[] = "{5b40f186-6d4a-48a6-8348-815d7ddc201a}";

// Compares the last suffix.size() characters one by one after tolower, so a GUID written in
// capitals still matches.
bool EndsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size())
        return false;
    const size_t start = text.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[start + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* DeviceKindName(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::kCamera:
            return "camera";
        case DeviceKind::kMicrophone:
            return "microphone";
        case DeviceKind::kUnknown:
            break;
    }
    return "unknown device";
}

std::string ProducerSocketName(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::kCamera:
            return "OrvoVideoDevice";
        case DeviceKind::kMicrophone:
            return "OrvoAudioDevice";
        case DeviceKind::kUnknown:
            break;
    }
    return std::string();
}

std::string InterfaceFolderName(DeviceKind kind, int instance_number) {
    if (instance_number < 0 || instance_number > kMaxInstanceNumber)
        return std::string();
    const char* enumerator = nullptr;
    const char* interface_class = nullptr;
    switch (kind) {
        case DeviceKind::kCamera:
            enumerator = "CAMERA";
            interface_class = kCameraInterfaceClass;
            break;
        case DeviceKind::kMicrophone:
            enumerator = "MEDIA";
            interface_class = kMicrophoneInterfaceClass;
            break;
        case DeviceKind::kUnknown:
            return std::string();
    }
    char number[8] = {};
    // %04d pads to four digits, so 3 gives "0003" and 9999 stays "9999". The range check above
    // keeps the text within the eight-byte buffer.
    std::snprintf(number, sizeof(number), "%04d", instance_number);
    // Camera instance 3 gives "ROOT#CAMERA#0003#" followed by the camera interface class.
    return std::string("ROOT#") + enumerator + "#" + number + "#" + interface_class;
}

std::string InterfaceFolderNameForInstance(DeviceKind kind, const std::string& instance_id) {
    const char* interface_class = kind == DeviceKind::kCamera       ? kCameraInterfaceClass
                                  : kind == DeviceKind::kMicrophone ? kMicrophoneInterfaceClass
                                                                    : nullptr;
    // Long enough for any id the service makes, short enough for a file name.
    constexpr size_t kMaxInstanceIdLength = 200;
    if (interface_class == nullptr || instance_id.empty() ||
        instance_id.size() > kMaxInstanceIdLength) {
        return std::string();
    }
    std::string name;
    // Backslashes become '#', while letters, digits and '_' are kept. Any other character, such as
    // '/' or '.', rejects the whole id, so the name never holds a path separator or a dot.
    for (const char c : instance_id) {
        if (c == '\\') {
            name += '#';
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            name += c;
        } else {
            return std::string();
        }
    }
    return name + "#" + interface_class;
}

std::string InterfaceFolderPath(const std::string& root, DeviceKind kind, int instance_number) {
    const std::string name = InterfaceFolderName(kind, instance_number);
    if (name.empty())
        return std::string();
    return root + "/" + name;
}

DeviceKind KindOfInterfaceFolder(const std::string& folder_path) {
    std::string path = folder_path;
    // Trailing slashes are stripped but a lone "/" is kept, so "a/b/" and "a/b" give the same
    // name.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    // Only the last component counts, so a GUID in a parent folder's name does not set the kind.
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (EndsWithIgnoringCase(name, std::string("#") + kCameraInterfaceClass)) {
        return DeviceKind::kCamera;
    }
    if (EndsWithIgnoringCase(name, std::string("#") + kMicrophoneInterfaceClass)) {
        return DeviceKind::kMicrophone;
    }
    return DeviceKind::kUnknown;
}

bool ParseInstanceNumber(const std::string& text, int* instance_number) {
    // At most four digits keeps the value within 0..9999, so the sum cannot overflow. Leading
    // zeros are allowed.
    if (text.empty() || text.size() > 4)
        return false;
    int value = 0;
    for (const char c : text) {
        // Signs, spaces and any other non-digit reject the text, and instance_number is left
        // untouched.
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *instance_number = value;
    return true;
}

}  // namespace vdev

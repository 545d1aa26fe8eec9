#pragma once
// Where a virtual device's sockets live: one interface folder per device
// instance under the device root, named as the Windows interface path the
// producer opens ("\??\ROOT#CAMERA#0003#{guid}\OrvoVideoDevice" becomes
// "<root>/ROOT#CAMERA#0003#{guid}/OrvoVideoDevice").

#include <string>

namespace vdev {

enum class DeviceKind {
    kUnknown = 0,
    kCamera,
    kMicrophone,
};

// Instance numbers are four decimal digits in the folder name.
constexpr int kMaxInstanceNumber = 9999;

// The socket every reader (the stand-in for an application using the device)
// connects to, in every interface folder.
inline constexpr char kReaderSocketName[] = "reader";

// "camera" / "microphone", for messages.
const char* DeviceKindName(DeviceKind kind);

// "OrvoVideoDevice" / "OrvoAudioDevice": the socket the producer opens.
std::string ProducerSocketName(DeviceKind kind);

// "ROOT#CAMERA#0003#{5b40f186-...-815d7ddc2051}"; empty for kUnknown or an
// instance number outside 0..9999.
std::string InterfaceFolderName(DeviceKind kind, int instance_number);

// The interface folder of a device instance: its instance id with '\' as
// '#', then '#' and the kind's interface class ("ROOT\CAMERA\0003" gives the
// name above). Each instance id has its own folder, so no other device can
// share it. Empty for kUnknown, or an id that is empty, longer than 200
// characters or holds anything but letters, digits, '_' and '\'.
std::string InterfaceFolderNameForInstance(DeviceKind kind, const std::string& instance_id);

// <root>/<InterfaceFolderName>; empty when the name is.
std::string InterfaceFolderPath(const std::string& root, DeviceKind kind, int instance_number);

// The kind of device an interface folder belongs to, judged by the interface
// class GUID at the end of its last path component (trailing slashes allowed).
DeviceKind KindOfInterfaceFolder(const std::string& folder_path);

// Parses an instance number as given on a command line: one to four decimal
// digits ("3" and "0003" are the same instance).
bool ParseInstanceNumber(const std::string& text, int* instance_number);

}  // namespace vdev

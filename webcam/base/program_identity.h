#pragma once
// Who the tray program is: its names, version and per-user data folder.

#include <QString>

namespace program {

inline constexpr char kTitle[] = "Orvo Wireless Webcam (Beta)";
inline constexpr char kProductName[] = "Orvo Wireless Webcam";
inline constexpr char kVersion[] = "0.8.2";
inline constexpr char kDataFolderName[] = "com.orvo.wirelesswebcam";
inline constexpr char kOrganizationName[] = "orvo";
inline constexpr char kApplicationName[] = "wirelesswebcam";

// The per-user data folder, "<generic data dir>/com.orvo.wirelesswebcam/",
// with a trailing slash. It holds the log and the crash reports.
QString DataFolder();

}  // namespace program

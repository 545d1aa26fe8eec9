#pragma once
// Starts a downloaded installer, detached from the tray program, which exits
// right after: a Debian package goes to the desktop's package installer
// (xdg-open), any other file is made executable and run as it stands.

#include <string>

namespace platform {

// Returns false with a reason in *error when nothing could be started.
bool StartInstaller(const std::string& path, std::string* error);

}  // namespace platform

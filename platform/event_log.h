#pragma once
// ReportEvent for the device service: one syslog line per report, with the
// event source as the ident. Success and information go out at LOG_INFO,
// errors at LOG_ERR, the text as it stands.

#include <string>

namespace platform {

// The Windows event types the service uses, with their Windows values.
enum class EventType {
    kSuccess = 0,
    kError = 1,
    kInformation = 4,
};

// Safe from any thread: opening the source, writing and closing happen under
// one lock, so a report never goes out under another report's ident.
void ReportEvent(const std::string& source, EventType type, const std::string& text);

}  // namespace platform

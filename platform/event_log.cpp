#include "platform/event_log.h"

#include <syslog.h>

#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
// openlog keeps the pointer, so the ident lives here while the source is open.
std::string g_ident;  // guarded by g_mutex

}  // namespace

void ReportEvent(const std::string& source, EventType type, const std::string& text) {
    const int priority = type == EventType::kError ? LOG_ERR : LOG_INFO;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ident = source;
    ::openlog(g_ident.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(priority, "%s", text.c_str());
    ::closelog();
}

}  // namespace platform

#pragma once
// Where the service's event reports go: the system log in the service, a
// recorder in tests.

#include <string>

#include "platform/event_log.h"

namespace devhost {

// The event source, and the service's name.
inline constexpr char kEventSource[] = "Orvo Wireless Camera";

class IEventSink {
public:
    virtual ~IEventSink() = default;
    // Callable from any thread.
    virtual void Report(platform::EventType type, const std::string& text) = 0;
};

class SyslogEventSink final : public IEventSink {
public:
    void Report(platform::EventType type, const std::string& text) override {
        platform::ReportEvent(kEventSource, type, text);
    }
};

}  // namespace devhost

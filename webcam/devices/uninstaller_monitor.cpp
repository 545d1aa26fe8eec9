#include "webcam/devices/uninstaller_monitor.h"

#include <cstring>
#include <stdexcept>

#include "webcam/base/log/wlog_manager.h"

namespace {

void LogLine(const char* text) {
    utils::CWLogManager::Log(0, text, std::strlen(text));
}

}  // namespace

UninstallerMonitor::UninstallerMonitor(const std::string& event_name) : QThread(nullptr) {
    uint32_t error = 0;
    event_ = platform::NamedEvent::CreateOrOpen(event_name, &error);
    if (!event_.valid()) {
        LogLine("UninstallerMonitor::CEvent:: CreateEventA error");
        throw std::runtime_error("CreateEventA Error");
    }
}

UninstallerMonitor::~UninstallerMonitor() {
    // The thread is not woken through the event: the event is the user's, so
    // another instance of the program in another session of the same user
    // waits on it too and would take the wake-up as the uninstaller's call.
    running_.store(false);
    wait();
}

void UninstallerMonitor::run() {
    while (running_.load()) {
        const platform::NamedEvent::WaitResult result = event_.Wait(kWaitSliceMs);
        if (!running_.load())
            break;
        if (result == platform::NamedEvent::WaitResult::kSet) {
            LogLine("UninstallerMonitor: got uninstall event");
            emit SignalUninstallerStarted();
            break;
        }
        // A failed wait does not become a busy loop.
        if (result == platform::NamedEvent::WaitResult::kFailed)
            msleep(kWaitSliceMs);
    }
    LogLine("UninstallerMonitor::thread exit");
}

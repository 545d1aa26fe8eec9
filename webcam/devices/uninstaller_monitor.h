#pragma once
// Waits for the product's uninstaller to say that it is about to remove the
// program, and tells the application controller, which quits.

#include <QThread>

#include <atomic>
#include <string>

#include "platform/named_event.h"

class UninstallerMonitor : public QThread {
    Q_OBJECT

public:
    // The event the uninstaller sets.
    static constexpr char kEventName[] = "RvznXjqhsu Tuzxrchvs Caqdw gunhq";
    // How often the waiting thread looks at the running flag.
    static constexpr uint32_t kWaitSliceMs = 100;

    // Creates the event clear, or opens it when the uninstaller or another
    // holder made it first. Logs "UninstallerMonitor::CEvent:: CreateEventA
    // error" and throws std::runtime_error("CreateEventA Error") when neither
    // works. No parent; the owner starts the thread.
    explicit UninstallerMonitor(const std::string& event_name = kEventName);

    // Stops and joins the thread.
    ~UninstallerMonitor() override;

signals:
    // From the monitor's thread, once, when the event was set.
    void SignalUninstallerStarted();

protected:
    void run() override;

private:
    // Cleared by the owner's thread in the destructor, read by the monitor
    // thread after each wait.
    std::atomic<bool> running_{true};
    // Waited on by the monitor thread only, after construction.
    platform::NamedEvent event_;
};

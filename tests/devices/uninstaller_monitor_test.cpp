// The uninstaller monitor on its named event, and the uninstall step's tool
// that sets it. Every test uses an event name of its own, so no program of
// the user that happens to run is told to quit.

#include <gtest/gtest.h>

#include <semaphore.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/named_event.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/vdev/child_process.h"
#include "webcam/devices/uninstaller_monitor.h"

namespace {

const std::string kSignalTool = ORVO_BIN_DIR "/orvo-signal-uninstall";

// Counts the monitor's signals on the test's (GUI) thread, through the queued
// connection the controller's slot gets.
class SignalCounter {
public:
    explicit SignalCounter(UninstallerMonitor* monitor) {
        QObject::connect(monitor, &UninstallerMonitor::SignalUninstallerStarted, &receiver_,
                         [this] { ++count_; });
    }
    int count() const { return count_; }
    // Runs the event loop until a signal came or the time is up.
    bool Wait(int timeout_ms) {
        QElapsedTimer timer;
        timer.start();
        const int before = count_;
        while (count_ == before && timer.elapsed() < timeout_ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        return count_ != before;
    }

private:
    QObject receiver_;
    int count_ = 0;  // GUI thread only
};

class UninstallerMonitorTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::sem_unlink(platform::NamedEvent::SemaphoreName(name_, ::geteuid()).c_str());
    }

    platform::NamedEvent OpenEvent() {
        uint32_t error = 0;
        platform::NamedEvent event = platform::NamedEvent::CreateOrOpen(name_, &error);
        EXPECT_TRUE(event.valid()) << error;
        return event;
    }

    int CountLines(const std::string& line) const {
        int n = 0;
        for (const std::string& l : log_.Lines())
            n += l == line ? 1 : 0;
        return n;
    }

    const std::string name_ = "orvo-monitor-test-" + std::to_string(::getpid()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    orvo_test::LogCapture log_;
};

}  // namespace

TEST_F(UninstallerMonitorTest, SettingTheEventMakesTheMonitorEmitOnce) {
    // The event exists before the monitor: it opens the same one.
    platform::NamedEvent uninstaller = OpenEvent();
    UninstallerMonitor monitor(name_);
    SignalCounter signals_seen(&monitor);
    monitor.start();

    ASSERT_TRUE(uninstaller.Set());
    EXPECT_TRUE(signals_seen.Wait(5000));
    EXPECT_TRUE(monitor.wait(5000));
    EXPECT_FALSE(signals_seen.Wait(100));
    EXPECT_EQ(signals_seen.count(), 1);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"UninstallerMonitor: got uninstall event",
                                                      "UninstallerMonitor::thread exit"}));
    EXPECT_FALSE(uninstaller.IsSet()) << "the monitor took the event";
}

TEST_F(UninstallerMonitorTest, NormalShutdownEndsTheThreadWithoutEmitting) {
    // Another instance of the program in another session of the same user
    // waits on the same event.
    UninstallerMonitor other_instance(name_);
    SignalCounter other_signals(&other_instance);
    other_instance.start();
    auto monitor = std::make_unique<UninstallerMonitor>(name_);
    SignalCounter signals_seen(monitor.get());
    monitor->start();
    QThread::msleep(150);  // both wait through a slice or so

    const auto start = std::chrono::steady_clock::now();
    monitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(other_signals.Wait(300)) << "one instance's shutdown told another to quit";
    EXPECT_EQ(signals_seen.count(), 0);
    EXPECT_EQ(CountLines("UninstallerMonitor::thread exit"), 1);
    EXPECT_EQ(CountLines("UninstallerMonitor: got uninstall event"), 0);
    EXPECT_FALSE(OpenEvent().IsSet()) << "a set left behind would quit the next start at once";
}

TEST_F(UninstallerMonitorTest, AnEventThatCannotBeMadeEndsConstruction) {
    std::string thrown;
    try {
        UninstallerMonitor monitor("no/slashes/allowed");
    } catch (const std::runtime_error& e) {
        thrown = e.what();
    }
    EXPECT_EQ(thrown, "CreateEventA Error");
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{"UninstallerMonitor::CEvent:: CreateEventA error"}));
}

TEST_F(UninstallerMonitorTest, TheUninstallStepToolTellsARunningMonitor) {
    orvo_test::TempDir dir;
    const std::string uid = std::to_string(::geteuid());

    {
        // No program: nothing to tell, and no event made.
        vdev_test::ChildProcess tool(kSignalTool, {"--event", name_, "--uid", uid},
                                     dir.File("absent"));
        EXPECT_EQ(tool.Wait(std::chrono::seconds(10)), 0);
        EXPECT_NE(tool.Stdout().find("no program running"), std::string::npos) << tool.Stdout();
    }
    {
        // The event exists but nobody waits: the set is taken back.
        platform::NamedEvent leftover = OpenEvent();
        vdev_test::ChildProcess tool(
            kSignalTool, {"--event", name_, "--uid", uid, "--timeout-ms", "200"}, dir.File("idle"));
        EXPECT_EQ(tool.Wait(std::chrono::seconds(10)), 0);
        EXPECT_NE(tool.Stdout().find("0 program(s) told to quit"), std::string::npos)
            << tool.Stdout();
        EXPECT_FALSE(leftover.IsSet()) << "a stale set would quit the next start at once";
    }

    UninstallerMonitor monitor(name_);
    SignalCounter signals_seen(&monitor);
    monitor.start();
    vdev_test::ChildProcess tool(kSignalTool, {"--event", name_, "--timeout-ms", "1000"},
                                 dir.File("running"));
    EXPECT_TRUE(signals_seen.Wait(5000));
    EXPECT_EQ(tool.Wait(std::chrono::seconds(10)), 0);
    EXPECT_NE(tool.Stdout().find("1 program(s) told to quit"), std::string::npos) << tool.Stdout();
}

TEST_F(UninstallerMonitorTest, TheToolSetsTheEventTheProgramWaitsOn) {
    // A user without the event: the tool names the semaphore it looked for.
    orvo_test::TempDir dir;
    vdev_test::ChildProcess tool(kSignalTool, {"--uid", "4242424"}, dir.File("default"));
    EXPECT_EQ(tool.Wait(std::chrono::seconds(10)), 0);
    const std::string expected =
        platform::NamedEvent::SemaphoreName(UninstallerMonitor::kEventName, 4242424);
    EXPECT_EQ(expected, "/RvznXjqhsu Tuzxrchvs Caqdw gunhq.4242424");
    EXPECT_NE(tool.Stdout().find("(no event " + expected + ")"), std::string::npos)
        << tool.Stdout();
}

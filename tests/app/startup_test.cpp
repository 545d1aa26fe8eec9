// The tray program as a process: single instance, start after a killed run,
// devices installed through the device service on the first start and opened
// at every start, clean shutdown on SIGTERM.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/named_pipe.h"
#include "tests/support/temp_dir.h"

namespace {

// ORVO_BIN_DIR is pasted as a string literal before each name, so both programs are run from the
// directory that macro names.
const QString kProgram = QStringLiteral(ORVO_BIN_DIR "/orvo-wireless-webcam");
const QString kDeviceService = QStringLiteral(ORVO_BIN_DIR "/orvo-devhost");

// Whether the device service answers its version request (under $ORVO_PIPE_DIR).
bool ServiceAnswers() {
    // Sends one fixed 12-byte request and counts only a call that succeeds within 500 ms and
    // returns exactly 12 bytes as an answer.
    const uint8_t request[] = {0x00, 0x00, 0xAA, 0x55, 0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    uint8_t answer[64] = {};
    size_t size = 0;
    uint32_t error = 0;
    return platform::CallNamedPipe("\\\\.\\pipe\\orvo_service_pipe", request, sizeof(request),
                                   answer, sizeof(answer), &size, 500, &error) &&
           size == 12;
}

// Polls done every 20 ms until the deadline, then checks once more, so a condition that became
// true during the last sleep still counts.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        QThread::msleep(20);
    }
    return done();
}

class StartupTest : public ::testing::Test {
protected:
    // Starting from the system environment keeps PATH and the rest; the XDG and ORVO_ variables
    // below then move what the program and the service write into this test's temporary directory.
    void SetUp() override {
        env_ = QProcessEnvironment::systemEnvironment();
        const QString base = QString::fromStdString(dir_.path());
        env_.insert(QStringLiteral("XDG_DATA_HOME"), base + "/data");
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), base + "/config");
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), base);
        env_.insert(QStringLiteral("ORVO_DEVICE_ROOT"), base + "/dev");
        // Qt's offscreen platform lets the tray program create its GUI without a display.
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The log lands under XDG_DATA_HOME, so every start within one test appends to this same
        // file, which CountInLog reads.
        log_path_ = base + "/data/com.orvo.wirelesswebcam/webcam.log";
        // The first start's questions answered, and an update check that
        // fails at once (nothing listens on port 9): the program starts
        // without a window waiting for anyone.
        QDir().mkpath(base + "/config/OrvoInc");
        QFile settings(base + "/config/OrvoInc/OrvoWirelessWebcam.conf");
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nMixpanelAllowed=false\nExplanationShowed=true\n");
        settings.close();
        env_.insert(QStringLiteral("ORVO_UPDATE_MANIFEST_URL"),
                    QStringLiteral("http://127.0.0.1:9/webcam.json"));

        // The device service runs unprivileged, everything moved into the test folder.
        env_.insert(QStringLiteral("ORVO_PIPE_DIR"), base + "/pipe");
        env_.insert(QStringLiteral("ORVO_DEVHOST_STATE"), base + "/state");
        pipe_env_.emplace("ORVO_PIPE_DIR", (base + "/pipe").toStdString());
        devices_.setProcessEnvironment(env_);
        // The service is started and must answer before any test body runs; if it does not answer
        // within 10 s, SetUp fails and the test body is skipped.
        devices_.start(kDeviceService, {});
        ASSERT_TRUE(devices_.waitForStarted(10000)) << "device service did not start";
        ASSERT_TRUE(WaitFor(ServiceAnswers, 10000)) << "device service does not answer";
    }

    void TearDown() override {
        // Every test ends by stopping the service and expecting exit code 0, so a service that
        // cannot stop cleanly fails whichever test ran.
        devices_.terminate();  // SIGTERM: the service's stop control
        EXPECT_TRUE(devices_.waitForFinished(10000));
        EXPECT_EQ(devices_.exitCode(), 0);
    }

    void StartProgram(QProcess* p) {
        p->setProcessEnvironment(env_);
        p->start(kProgram, {});
        ASSERT_TRUE(p->waitForStarted(10000));
    }

    // Counts non-overlapping occurrences in the whole log; returns 0 while the log does not exist
    // yet, so the WaitFor loops keep polling instead of failing.
    int CountInLog(const QByteArray& needle) const {
        QFile f(log_path_);
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        return static_cast<int>(f.readAll().count(needle));
    }

    orvo_test::TempDir dir_;
    QProcessEnvironment env_;
    QString log_path_;
    std::optional<orvo_test::ScopedEnv> pipe_env_;  // for this process's own calls
    QProcess devices_;
};

}  // namespace

TEST_F(StartupTest, SecondStartExitsAndStartAfterKillRuns) {
    QProcess first;
    StartProgram(&first);
    // The startup marker counts starts that got past the single-instance check: 1 here and 2 after
    // the third start, so the refused second start writes none.
    ASSERT_TRUE(WaitFor([&] { return CountInLog("QVirtualCamera application dir=") == 1; }))
        << "first instance did not start";
    // The first start installs both devices through the service, then opens them.
    EXPECT_EQ(CountInLog("ValidateAudioDevices: Installing Audio Device result=0x1"), 1);
    EXPECT_EQ(CountInLog("ValidateVideoDevices: Installing Video Device result=0x1"), 1);
    EXPECT_EQ(CountInLog("IoControl:CreateFileW '\\??\\ROOT#CAMERA#0000#"), 1);
    EXPECT_EQ(CountInLog("IoControl:CreateFileW '\\??\\ROOT#MEDIA#0000#"), 1);

    QProcess second;
    StartProgram(&second);
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    // The refused start exits normally with code 1 and gives its reason on stderr.
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAllStandardError().contains("Already running"));

    first.kill();  // SIGKILL: the segment is left behind
    ASSERT_TRUE(first.waitForFinished(10000));

    QProcess third;
    StartProgram(&third);
    ASSERT_TRUE(WaitFor([&] { return CountInLog("QVirtualCamera application dir=") == 2; }))
        << "start after a killed run did not run";
    // SIGTERM is the clean shutdown path; the program is expected to exit normally with code 0.
    third.terminate();
    ASSERT_TRUE(third.waitForFinished(10000));
    EXPECT_EQ(third.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(third.exitCode(), 0);
    // Expected exactly once across all three starts, while the startup marker counts two.
    EXPECT_EQ(CountInLog("******************************************************"), 1);
    EXPECT_EQ(CountInLog("[QVirtualCamera::~QVirtualCamera]: -"), 1);
    // Later starts find the devices working and install nothing.
    EXPECT_EQ(CountInLog("Audio device is fine '"), 2);
    EXPECT_EQ(CountInLog("Video device is fine '"), 2);
    EXPECT_EQ(CountInLog("Installing Audio Device from"), 1);
    EXPECT_EQ(CountInLog("UninstallerMonitor::thread exit"), 1);
}

TEST_F(StartupTest, FatalSignalLeavesReportBesideTheLog) {
    QProcess app;
    StartProgram(&app);
    ASSERT_TRUE(WaitFor([&] { return CountInLog("QVirtualCamera application dir=") == 1; }));
    // Taken before the signal: the report's file name contains this id, and QProcess reports 0
    // once the process is gone.
    const qint64 pid = app.processId();
    ::kill(static_cast<pid_t>(pid), SIGSEGV);
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(app.exitStatus(), QProcess::CrashExit);

    const QString reports = QFileInfo(log_path_).absolutePath() + "/reports/";
    // The report sits in reports/ next to the log and is named after the process id and the signal
    // number.
    QFile report(reports + QStringLiteral("crash-%1-%2.txt").arg(pid).arg(SIGSEGV));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly)) << report.fileName().toStdString();
    const QByteArray text = report.readAll();
    // The report opens with the signal number, 11 being SIGSEGV on Linux, then the program version
    // and a backtrace header.
    EXPECT_TRUE(text.startsWith("signal=11\nversion=0.8.2\nbacktrace:\n"));
}

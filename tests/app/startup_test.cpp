// The tray program as a process: single instance, start after a killed run,
// devices opened at start, clean shutdown on SIGTERM.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <signal.h>

#include <chrono>
#include <functional>

#include "tests/support/temp_dir.h"

namespace {

const QString kProgram = QStringLiteral(ORVO_BIN_DIR "/orvo-wireless-webcam");
const QString kDeviceHost = QStringLiteral(ORVO_BIN_DIR "/orvo-vdev-host");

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
    void SetUp() override {
        env_ = QProcessEnvironment::systemEnvironment();
        const QString base = QString::fromStdString(dir_.path());
        env_.insert(QStringLiteral("XDG_DATA_HOME"), base + "/data");
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), base + "/config");
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), base);
        env_.insert(QStringLiteral("ORVO_DEVICE_ROOT"), base + "/dev");
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        log_path_ = base + "/data/com.orvo.wirelesswebcam/webcam.log";

        devices_.setProcessEnvironment(env_);
        devices_.start(kDeviceHost, {QStringLiteral("--root"), base + "/dev",
                                     QStringLiteral("--camera"), QStringLiteral("0000"),
                                     QStringLiteral("--microphone"), QStringLiteral("0002")});
        ASSERT_TRUE(devices_.waitForReadyRead(10000)) << "device host did not start";
        ASSERT_TRUE(devices_.readLine().startsWith("ready"));
    }

    void TearDown() override {
        devices_.terminate();
        devices_.waitForFinished(5000);
    }

    void StartProgram(QProcess* p) {
        p->setProcessEnvironment(env_);
        p->start(kProgram, {});
        ASSERT_TRUE(p->waitForStarted(10000));
    }

    int CountInLog(const QByteArray& needle) const {
        QFile f(log_path_);
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        return static_cast<int>(f.readAll().count(needle));
    }

    orvo_test::TempDir dir_;
    QProcessEnvironment env_;
    QString log_path_;
    QProcess devices_;
};

}  // namespace

TEST_F(StartupTest, SecondStartExitsAndStartAfterKillRuns) {
    QProcess first;
    StartProgram(&first);
    ASSERT_TRUE(WaitFor([&] { return CountInLog("QVirtualCamera application dir=") == 1; }))
        << "first instance did not start";
    EXPECT_EQ(CountInLog("IoControl:CreateFileW '\\??\\ROOT#CAMERA#0000#"), 1);
    EXPECT_EQ(CountInLog("IoControl:CreateFileW '\\??\\ROOT#MEDIA#0002#"), 1);

    QProcess second;
    StartProgram(&second);
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAllStandardError().contains("Already running"));

    first.kill();  // SIGKILL: the segment is left behind
    ASSERT_TRUE(first.waitForFinished(10000));

    QProcess third;
    StartProgram(&third);
    ASSERT_TRUE(WaitFor([&] { return CountInLog("QVirtualCamera application dir=") == 2; }))
        << "start after a killed run did not run";
    third.terminate();
    ASSERT_TRUE(third.waitForFinished(10000));
    EXPECT_EQ(third.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(third.exitCode(), 0);
    EXPECT_EQ(CountInLog("******************************************************"), 1);
    EXPECT_EQ(CountInLog("[QVirtualCamera::~QVirtualCamera]: -"), 1);
}

TEST_F(StartupTest, FatalSignalLeavesReportBesideTheLog) {
    QProcess app;
    StartProgram(&app);
    ASSERT_TRUE(WaitFor([&] { return CountInLog("QVirtualCamera application dir=") == 1; }));
    const qint64 pid = app.processId();
    ::kill(static_cast<pid_t>(pid), SIGSEGV);
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(app.exitStatus(), QProcess::CrashExit);

    const QString reports = QFileInfo(log_path_).absolutePath() + "/reports/";
    QFile report(reports + QStringLiteral("crash-%1-%2.txt").arg(pid).arg(SIGSEGV));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly)) << report.fileName().toStdString();
    const QByteArray text = report.readAll();
    EXPECT_TRUE(text.startsWith("signal=11\nversion=0.8.2\nbacktrace:\n"));
}

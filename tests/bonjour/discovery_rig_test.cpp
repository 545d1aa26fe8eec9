// Discovery over a real mDNS network: the rig of tests/rig/dnssd-rig.sh (a
// network namespace with a veth pair and its own avahi-daemon), cameras
// announced by avahi-publish and by the simulator, found by QBonjourBrowser
// in this process and by orvo-probe --browse.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "webcam/bonjour/bonjour_browser.h"

namespace bonjour {
namespace {

// Skips when ORVO_DNSSD_RIG is unset or empty. GTEST_SKIP returns from the enclosing function, so
// the macro has to sit in the test body itself; the do/while (0) makes it behave as one statement.
#define SKIP_WITHOUT_RIG()                                                              \
    do {                                                                                \
        if (qEnvironmentVariableIsEmpty("ORVO_DNSSD_RIG"))                              \
            GTEST_SKIP() << "needs the DNS-SD rig (root, avahi-daemon): run as "        \
                            "tests/rig/dnssd-rig.sh run -- <this test>, as ctest does"; \
    } while (0)

// Runs the Qt event loop for up to 20 ms per round, so the browser's signals and the children's
// output are handled while waiting. Returns false once timeout_ms has passed without done()
// becoming true; unlike WaitFor in the startup tests there is no final check after the deadline.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

// Runs the event loop for ms milliseconds: the condition never holds, so WaitUntil only ends at
// its timeout.
void Pump(int ms) {
    WaitUntil([] { return false; }, ms);
}

// A helper program for the length of a test.
class Child {
public:
    // Starts the program at once. EXPECT rather than ASSERT, because a fatal gtest assertion
    // cannot be used in a constructor; a failed start is reported and the test goes on.
    Child(const QString& program, const QStringList& arguments) {
        process_.setProgram(program);
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start();
        EXPECT_TRUE(process_.waitForStarted(5000)) << program.toStdString();
    }
    // Stopping in the destructor means a Child going out of scope, being reset or being cleared
    // from a vector withdraws whatever it announced.
    ~Child() { Stop(); }

    // Returns at once if the process is not running, so an explicit Stop followed by the
    // destructor does nothing the second time; otherwise SIGTERM with 5 s to exit, then SIGKILL
    // with 2 s more.
    void Stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    // Sends a raw signal to the child's pid; the tests send SIGUSR1 after rewriting the TXT file,
    // and the simulator's announcement then follows the new content.
    void Signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }

    // Everything the program wrote to standard output so far.
    QString Output() {
        // readAllStandardOutput drains what it returns, so the text is kept in output_ and each
        // call returns everything printed since the start.
        output_ += QString::fromUtf8(process_.readAllStandardOutput());
        return output_;
    }
    bool WaitForOutput(const QString& text, int timeout_ms, int from = 0) {
        // Searches the whole accumulated output from index from, so a text printed before the call
        // still counts.
        return WaitUntil([&] { return Output().indexOf(text, from) >= 0; }, timeout_ms);
    }

private:
    QProcess process_;
    QString output_;
};

QString Sim() {
    return QStringLiteral(ORVO_BIN_DIR "/orvo-camera-sim");
}

// What a browser emitted, in order.
struct Events {
    // Connects to all four browser signals and appends one Event per emission; an error code is
    // stored as its decimal text in name, so Count("error", "-65563") matches it.
    explicit Events(QBonjourBrowser& browser) {
        QObject::connect(&browser, &QBonjourBrowser::ServiceAdded,
                         [this](const QString& name, const QString& display) {
                             list.push_back({"added", name, display});
                         });
        QObject::connect(&browser, &QBonjourBrowser::ServiceUpdated, [this](const QString& name) {
            list.push_back({"updated", name, {}});
        });
        QObject::connect(&browser, &QBonjourBrowser::ServiceRemoved, [this](const QString& name) {
            list.push_back({"removed", name, {}});
        });
        QObject::connect(&browser, &QBonjourBrowser::error, [this](int code) {
            list.push_back({"error", QString::number(code), {}});
        });
    }
    struct Event {
        std::string what;
        QString name;
        QString display;
    };
    // Counts events of one kind for one service name; each match adds 1 through the bool-to-int
    // conversion.
    int Count(const std::string& what, const QString& name) const {
        int n = 0;
        for (const Event& e : list)
            n += e.what == what && e.name == name;
        return n;
    }
    // Waits until nothing has been emitted for quiet_ms (at most max_ms).
    void Settle(int quiet_ms = 1500, int max_ms = 8000) {
        // Example with the defaults: returns after 1.5 s with no new event, or after 8 s in all if
        // events keep coming. Tests call it after the first expected event so that late duplicates
        // are included in the counts that follow.
        QElapsedTimer total;
        total.start();
        size_t seen = list.size();
        QElapsedTimer quiet;
        quiet.start();
        while (quiet.elapsed() < quiet_ms && total.elapsed() < max_ms) {
            Pump(50);
            if (list.size() != seen) {
                seen = list.size();
                quiet.restart();
            }
        }
    }
    std::vector<Event> list;
};

// Each test gets a temporary directory holding the TXT file for the simulator, and log_ is
// searched with Contains for the browser's log lines.
class DiscoveryRig : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        txt_file_ = dir_.filePath(QStringLiteral("txt"));
    }

    // Truncates and rewrites the file, one entry per line with a trailing newline, so each call
    // replaces the whole set. Lines such as "port 7001" share the file; the port test shows the
    // simulator takes its announced port from them and that they do not appear in the TXT record.
    void WriteTxt(const QStringList& lines) {
        QFile file(txt_file_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    }

    // The simulator announcing `name` from the TXT file; waits until it is up.
    std::unique_ptr<Child> StartSim(const QString& name, int kind = 0) {
        // Runs the simulator with --no-media, the kind, the service name and the TXT file, and
        // waits up to 10 s for "announced" on its output; a timeout is reported, but the simulator
        // is returned all the same.
        auto sim = std::make_unique<Child>(
            Sim(), QStringList{QStringLiteral("--no-media"), QStringLiteral("--kind"),
                               QString::number(kind), QStringLiteral("--announce"), name,
                               QStringLiteral("--txt-file"), txt_file_});
        EXPECT_TRUE(sim->WaitForOutput(QStringLiteral("announced"), 10000))
            << sim->Output().toStdString();
        return sim;
    }

    QCameraService Record(QBonjourBrowser& browser, const QString& name) {
        // value() yields an empty record when the name is not listed, which the tests read as
        // false.
        return browser.services().value(name);
    }

    QTemporaryDir dir_;
    QString txt_file_;
    orvo_test::LogCapture log_;
};

TEST_F(DiscoveryRig, AvahiPublishedCameraIsAddedOnceWithItsTxtFields) {
    SKIP_WITHOUT_RIG();
    QBonjourBrowser browser;
    Events events(browser);
    ASSERT_TRUE(browser.browse(QStringLiteral("_cw-cameraman._tcp"), 0));
    // The name holds spaces, a dot and a backslash; escaped in the full name checked below it
    // becomes "Rig" "\032" "Cam" "\." "1" "\032" "\\" "\032" "one", followed by the service type
    // and domain, with each backslash doubled in the C++ literal.
    const QString name = QStringLiteral("Rig Cam.1 \\ one");
    Child publish(QStringLiteral("avahi-publish"),
                  {QStringLiteral("-s"), name, QStringLiteral("_cw-cameraman._tcp"),
                   QStringLiteral("5123"), QStringLiteral("camera_name=Front door"),
                   QStringLiteral("fw_version=1.17.12"), QStringLiteral("serial_number=AB002XYZ"),
                   QStringLiteral("webcam_protocol_version=2"), QStringLiteral("features=1024"),
                   QStringLiteral("camera_charge=77"), QStringLiteral("password_protected=true"),
                   QStringLiteral("recording=true"), QStringLiteral("srt_mode=true")});
    // Waits for the first addition, then lets events settle so that a second addition from the
    // other end of the pair would be counted.
    ASSERT_TRUE(WaitUntil([&] { return events.Count("added", name) > 0; }, 10000));
    events.Settle();

    // Seen on both ends of the pair, added once.
    EXPECT_EQ(events.Count("added", name), 1);
    // The second announcement is logged as a duplicate and only raises the record's announcement
    // count to 2.
    EXPECT_TRUE(log_.Contains("service " + name.toStdString() + " already exists."));
    const QCameraService record = Record(browser, name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->announcementCount(), 2u);
    EXPECT_EQ(events.list.front().display, QStringLiteral("Front door"));
    EXPECT_EQ(record->displayName(), QStringLiteral("Front door"));
    EXPECT_EQ(record->port(), 5123);
    EXPECT_EQ(record->hostTarget(), QStringLiteral("orvo-rig.local."));
    // The DNS-SD escaping: dots and backslashes with "\\", spaces as "\\032".
    EXPECT_EQ(record->fullName(),
              QStringLiteral("Rig\\032Cam\\.1\\032\\\\\\032one._cw-cameraman._tcp.local."))
        << record->fullName().toStdString();
    // The address is the rig's and the local address the PC's on the same network.
    EXPECT_TRUE(record->cameraAddress().isInSubnet(QHostAddress(QStringLiteral("198.18.0.0")), 24));
    EXPECT_EQ(record->localAddress(), record->cameraAddress());
    // The record must be the camera-specific data type, which holds the fields parsed from the TXT
    // entries.
    auto* orvo = dynamic_cast<QOrvoServiceData*>(record.data());
    ASSERT_TRUE(orvo);
    EXPECT_EQ(orvo->firmwareMajor(), 1u);
    EXPECT_EQ(orvo->firmwareMinor(), 17u);
    EXPECT_EQ(orvo->firmwarePatch(), 12u);
    EXPECT_EQ(orvo->modelIndex(), 1u);
    EXPECT_FALSE(orvo->isProtocolTooOld());
    EXPECT_TRUE(orvo->isHevcCapable());
    EXPECT_EQ(orvo->battery(), 77);
    EXPECT_TRUE(orvo->isPasswordProtected());
    EXPECT_EQ(orvo->activityText(), QStringLiteral("SRT Mode"));

    // Stopping the publisher withdraws the service; exactly one removal follows and the name is no
    // longer listed.
    publish.Stop();
    ASSERT_TRUE(WaitUntil([&] { return events.Count("removed", name) > 0; }, 10000));
    events.Settle(1000);
    EXPECT_EQ(events.Count("removed", name), 1);
    EXPECT_FALSE(Record(browser, name));
}

TEST_F(DiscoveryRig, SimulatorTxtChangesUpdateTheRecordOrAreRefused) {
    SKIP_WITHOUT_RIG();
    QBonjourBrowser browser;
    Events events(browser);
    ASSERT_TRUE(browser.browse(QStringLiteral("_cw-cameraman._tcp"), 0));
    const QString name = QStringLiteral("Sim Txt");
    WriteTxt({QStringLiteral("camera_name=Before"), QStringLiteral("fw_version=1.2.3"),
              QStringLiteral("webcam_protocol_version=2")});
    std::unique_ptr<Child> sim = StartSim(name);
    ASSERT_TRUE(WaitUntil([&] { return events.Count("added", name) > 0; }, 10000));
    events.Settle();
    const QCameraService record = Record(browser, name);
    ASSERT_TRUE(record);

    // A TXT change is followed.
    int updates = events.Count("updated", name);
    WriteTxt({QStringLiteral("camera_name=After"), QStringLiteral("fw_version=2.0"),
              QStringLiteral("streaming=true"), QStringLiteral("webcam_protocol_version=3")});
    sim->Signal(SIGUSR1);
    // The record was fetched before the change and is waited on directly, so the update is applied
    // to the same object, not to a new one.
    ASSERT_TRUE(WaitUntil([&] { return record->displayName() == QLatin1String("After"); }, 10000));
    events.Settle();
    EXPECT_GT(events.Count("updated", name), updates);
    auto* orvo = static_cast<QOrvoServiceData*>(record.data());
    EXPECT_EQ(orvo->firmwareMajor(), 2u);
    // fw_version=2.0 has no third part, which reads as a patch of 0.
    EXPECT_EQ(orvo->firmwarePatch(), 0u);
    EXPECT_TRUE(orvo->isStreamingActive());
    // Protocol version 3 is flagged too new, while 2 in the first test is neither too old nor too
    // new.
    EXPECT_TRUE(orvo->isProtocolTooNew());

    // One without the display name is refused as a whole: old values, no signal.
    updates = events.Count("updated", name);
    // Without camera_name the whole TXT change is rejected: firmware 9.9.9 and recording=true are
    // not applied and no update signal is sent.
    WriteTxt({QStringLiteral("fw_version=9.9.9"), QStringLiteral("recording=true")});
    sim->Signal(SIGUSR1);
    // This log line comes from the record-query path and shows an empty serial, since the rejected
    // TXT has no serial_number entry.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return log_.Contains(
                "[QBonjourResolver::QueryRecordReply]: QOrvoServiceData::"
                "UpdateTxtRecord: 'camera_name' is empty, serial=, name=Sim Txt.");
        },
        10000));
    // A longer quiet time than the default, giving a late update signal the chance to show up
    // before the counts are compared.
    events.Settle(2500);
    EXPECT_EQ(events.Count("updated", name), updates);
    EXPECT_EQ(record->displayName(), QStringLiteral("After"));
    EXPECT_EQ(orvo->firmwareMajor(), 2u);
    // Only the streaming flag from the accepted TXT remains; the rejected recording=true did not
    // add its flag.
    EXPECT_EQ(orvo->activityFlags(), static_cast<uint32_t>(kActivityStreaming));
    EXPECT_EQ(events.Count("added", name), 1);
    EXPECT_EQ(events.Count("removed", name), 0);
}

TEST_F(DiscoveryRig, SimulatorPortChangeUpdatesOnlyThePort) {
    SKIP_WITHOUT_RIG();
    QBonjourBrowser browser;
    Events events(browser);
    ASSERT_TRUE(browser.browse(QStringLiteral("_cw-cameraman._tcp"), 0));
    const QString name = QStringLiteral("Sim Port");
    const QStringList txt = {QStringLiteral("camera_name=Porter"),
                             QStringLiteral("fw_version=1.0.0")};
    // The port line sets the announced port to 7001; the TXT entries stay the same when it changes
    // to 7002 below.
    WriteTxt(txt + QStringList{QStringLiteral("port 7001")});
    std::unique_ptr<Child> sim = StartSim(name);
    ASSERT_TRUE(WaitUntil([&] { return events.Count("added", name) > 0; }, 10000));
    events.Settle();
    const QCameraService record = Record(browser, name);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->port(), 7001);
    // Snapshot of everything but the port, compared again after the change.
    const TxtMap txt_before = record->txtRecord();
    const QHostAddress address = record->cameraAddress();
    const QString host = record->hostTarget();

    const int updates = events.Count("updated", name);
    WriteTxt(txt + QStringList{QStringLiteral("port 7002")});
    sim->Signal(SIGUSR1);
    ASSERT_TRUE(WaitUntil([&] { return record->port() == 7002; }, 10000));
    EXPECT_GT(events.Count("updated", name), updates);
    // The old SRV record is withdrawn late; it must not bring the old port back.
    events.Settle(3000, 10000);
    EXPECT_EQ(record->port(), 7002);
    EXPECT_EQ(record->txtRecord(), txt_before);
    EXPECT_EQ(record->cameraAddress(), address);
    EXPECT_EQ(record->hostTarget(), host);
    EXPECT_EQ(record->displayName(), QStringLiteral("Porter"));
    EXPECT_EQ(events.Count("added", name), 1);
    EXPECT_EQ(events.Count("removed", name), 0);
}

TEST_F(DiscoveryRig, UnusableOrUnreachableCamerasStayOutButTheirRemovalIsReported) {
    SKIP_WITHOUT_RIG();
    QBonjourBrowser browser;
    Events events(browser);
    ASSERT_TRUE(browser.browse(QStringLiteral("_cw-cameraman._tcp"), 0));

    // No display name: never resolves to a camera; its removal still reported.
    const QString nameless = QStringLiteral("Nameless");
    auto publish = std::make_unique<Child>(
        QStringLiteral("avahi-publish"),
        QStringList{QStringLiteral("-s"), nameless, QStringLiteral("_cw-cameraman._tcp"),
                    QStringLiteral("5200"), QStringLiteral("serial_number=AB001")});
    // This log line comes from the resolve path and carries the serial, showing that the nameless
    // TXT was read and refused.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return log_.Contains(
                "[QBonjourResolver::ResolveReply]: QOrvoServiceData::"
                "UpdateTxtRecord: 'camera_name' is empty, serial=AB001, "
                "name=Nameless.");
        },
        10000));

    // A camera whose address is on no network of this PC: logged, not added.
    Child address(
        QStringLiteral("avahi-publish"),
        {QStringLiteral("-a"), QStringLiteral("far-cam.local"), QStringLiteral("10.77.0.5")});
    Child far(QStringLiteral("avahi-publish"),
              {QStringLiteral("-s"), QStringLiteral("-H"), QStringLiteral("far-cam.local"),
               QStringLiteral("Far Cam"), QStringLiteral("_cw-cameraman._tcp"),
               QStringLiteral("5300"), QStringLiteral("camera_name=Far")});
    // The interface name is matched only by its prefix, and the camera address is checked as a
    // separate piece of the log.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return log_.Contains(
                       "QBonjourAddressNotifier::AddressReply network configuration "
                       "invalidservice=Far Cam, interface=orvo-") &&
                   log_.Contains("orvo_ip=10.77.0.5");
        },
        10000));

    // Stopping the nameless service must still report one removal, though it was never added.
    publish->Stop();
    ASSERT_TRUE(WaitUntil([&] { return events.Count("removed", nameless) > 0; }, 10000));
    events.Settle(1000);
    EXPECT_EQ(events.Count("added", nameless), 0);
    EXPECT_EQ(events.Count("removed", nameless), 1);
    EXPECT_EQ(events.Count("added", QStringLiteral("Far Cam")), 0);
    // Neither camera ever entered the list.
    EXPECT_TRUE(browser.services().isEmpty());
}

TEST_F(DiscoveryRig, BrowsingFollowsTheDaemonAwayAndBack) {
    SKIP_WITHOUT_RIG();
    // ORVO_DNSSD_RIG names the rig and ORVO_DNSSD_RIG_SCRIPT the script; rig_command runs "bash
    // script command rig" and is true when that exits with 0.
    const QString rig = qEnvironmentVariable("ORVO_DNSSD_RIG");
    const QString script = qEnvironmentVariable("ORVO_DNSSD_RIG_SCRIPT");
    const auto rig_command = [&](const char* what) {
        return QProcess::execute(QStringLiteral("bash"),
                                 {script, QString::fromLatin1(what), rig}) == 0;
    };
    const QString name = QStringLiteral("Sim Returns");
    WriteTxt({QStringLiteral("camera_name=Returns")});

    // The daemon is stopped before the browser exists, so browse() must succeed without it and
    // report the problem later through the error signal.
    ASSERT_TRUE(rig_command("stop-avahi"));
    {
        // Started while the daemon is away: an error now, cameras once it is back.
        QBonjourBrowser browser;
        Events events(browser);
        ASSERT_TRUE(browser.browse(QStringLiteral("_cw-cameraman._tcp"), 0));
        // The browser reports the absent daemon through its error signal with code -65563.
        ASSERT_TRUE(
            WaitUntil([&] { return events.Count("error", QStringLiteral("-65563")) > 0; }, 5000));
        ASSERT_TRUE(rig_command("start-avahi"));
        // The simulator starts only after the daemon is back, so its announcement reaches the
        // restarted daemon.
        std::unique_ptr<Child> sim = StartSim(name);
        ASSERT_TRUE(WaitUntil([&] { return events.Count("added", name) > 0; }, 10000));

        // The daemon goes: an error, and the camera is withdrawn; it comes back with it.
        const size_t before = events.list.size();
        ASSERT_TRUE(rig_command("stop-avahi"));
        ASSERT_TRUE(WaitUntil([&] { return events.Count("removed", name) > 0; }, 10000));
        // Only events recorded after before are scanned, so the error found here must come from
        // this second stop.
        bool error_after = false;
        for (size_t i = before; i < events.list.size(); ++i)
            error_after |= events.list[i].what == "error";
        EXPECT_TRUE(error_after);
        EXPECT_FALSE(Record(browser, name));
        // The simulator is stopped before the daemon restarts and a new one started afterwards;
        // the camera must then be added a second time.
        sim.reset();
        ASSERT_TRUE(rig_command("start-avahi"));
        sim = StartSim(name);
        ASSERT_TRUE(WaitUntil([&] { return events.Count("added", name) > 1; }, 10000));
        EXPECT_TRUE(Record(browser, name));
    }
}

TEST_F(DiscoveryRig, CameraWhoseTxtGainsItsNameLaterIsAdded) {
    SKIP_WITHOUT_RIG();
    QBonjourBrowser browser;
    Events events(browser);
    ASSERT_TRUE(browser.browse(QStringLiteral("_cw-cameraman._tcp"), 0));
    const QString name = QStringLiteral("Sim Late Name");
    // Only a firmware entry and no camera_name: the service is seen but refused until a later TXT
    // names it.
    WriteTxt({QStringLiteral("fw_version=1.0.0")});
    std::unique_ptr<Child> sim = StartSim(name);
    ASSERT_TRUE(WaitUntil(
        [&] { return log_.Contains("'camera_name' is empty, serial=, name=Sim Late Name"); },
        10000));
    // Gives a wrongly emitted addition a second to show up before checking that there was none.
    events.Settle(1000);
    EXPECT_EQ(events.Count("added", name), 0);

    WriteTxt({QStringLiteral("camera_name=Named now"), QStringLiteral("fw_version=1.0.0")});
    sim->Signal(SIGUSR1);
    ASSERT_TRUE(WaitUntil([&] { return events.Count("added", name) > 0; }, 10000));
    events.Settle(1000);
    // The refused first TXT left nothing behind, so the named one produces exactly one addition.
    EXPECT_EQ(events.Count("added", name), 1);
    ASSERT_TRUE(Record(browser, name));
    EXPECT_EQ(Record(browser, name)->displayName(), QStringLiteral("Named now"));
}

TEST_F(DiscoveryRig, AFloodOfCamerasIsListedAndWithdrawnOnceEach) {
    SKIP_WITHOUT_RIG();
    QBonjourBrowser browser;
    Events events(browser);
    ASSERT_TRUE(browser.browse(QStringLiteral("_cw-cameraman._tcp"), 0));
    // 24 publishers on ports 6000 to 6023 with display names F0 to F23.
    constexpr int kCameras = 24;
    std::vector<std::unique_ptr<Child>> publishers;
    for (int i = 0; i < kCameras; ++i) {
        publishers.push_back(std::make_unique<Child>(
            QStringLiteral("avahi-publish"),
            QStringList{QStringLiteral("-s"), QStringLiteral("Flood %1").arg(i),
                        QStringLiteral("_cw-cameraman._tcp"), QString::number(6000 + i),
                        QStringLiteral("camera_name=F%1").arg(i)}));
    }
    // Waits up to 20 s until all 24 are listed at the same time.
    ASSERT_TRUE(WaitUntil([&] { return browser.services().size() == kCameras; }, 20000))
        << browser.services().size();
    // Clearing the vector destroys every Child, which stops each publisher and withdraws all 24
    // services together.
    publishers.clear();
    ASSERT_TRUE(WaitUntil([&] { return browser.services().isEmpty(); }, 20000));
    events.Settle(1000);
    // Each camera must be added once and removed once, with no duplicates under the load.
    for (int i = 0; i < kCameras; ++i) {
        const QString name = QStringLiteral("Flood %1").arg(i);
        EXPECT_EQ(events.Count("added", name), 1) << i;
        EXPECT_EQ(events.Count("removed", name), 1) << i;
    }
}

// orvo-probe --browse as a support engineer runs it.
class ProbeBrowse : public DiscoveryRig {
protected:
    // Parses the probe's accumulated output, one JSON object per line; a line that is not valid
    // JSON gives an empty object, which the lookups skip. Each call parses everything from the
    // start.
    std::vector<QJsonObject> Lines(Child& probe) {
        std::vector<QJsonObject> out;
        for (const QString& line : probe.Output().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
        return out;
    }
    // Returns the latest service_record line for the name, so it reflects the most recent state,
    // or an empty object when none exists yet.
    QJsonObject LastRecord(Child& probe, const QString& name) {
        QJsonObject last;
        for (const QJsonObject& o : Lines(probe)) {
            if (o.value(QStringLiteral("event")) == QLatin1String("service_record") &&
                o.value(QStringLiteral("name")) == name)
                last = o;
        }
        return last;
    }
    // True once any line so far has the given event for the name; the output keeps earlier lines,
    // so a later event does not hide it.
    bool Has(Child& probe, const char* event, const QString& name) {
        for (const QJsonObject& o : Lines(probe)) {
            if (o.value(QStringLiteral("event")) == QLatin1String(event) &&
                o.value(QStringLiteral("name")) == name)
                return true;
        }
        return false;
    }
};

TEST_F(ProbeBrowse, ListsAnAvahiPublishCameraWithEveryTxtField) {
    SKIP_WITHOUT_RIG();
    // The probe is started before the camera is published, so it sees the addition; --seconds 60
    // bounds how long it browses.
    Child probe(QStringLiteral(ORVO_BIN_DIR "/orvo-probe"),
                {QStringLiteral("--browse"), QStringLiteral("--seconds"), QStringLiteral("60")});
    const QString name = QStringLiteral("Probe Cam");
    auto publish = std::make_unique<Child>(
        QStringLiteral("avahi-publish"),
        QStringList{QStringLiteral("-s"), name, QStringLiteral("_cw-cameraman._tcp"),
                    QStringLiteral("5400"), QStringLiteral("camera_name=Kitchen"),
                    QStringLiteral("fw_version=2.0"), QStringLiteral("serial_number=XY200Q"),
                    QStringLiteral("webcam_protocol_version=1"), QStringLiteral("features=1023"),
                    QStringLiteral("camera_charge=55"), QStringLiteral("studio_mode=2"),
                    QStringLiteral("uvc_mode=true")});
    ASSERT_TRUE(WaitUntil([&] { return !LastRecord(probe, name).isEmpty(); }, 10000))
        << probe.Output().toStdString();
    QJsonObject added;
    // The first line mentioning the camera must be its addition, carrying the display name.
    for (const QJsonObject& o : Lines(probe)) {
        if (o.value(QStringLiteral("name")) == name) {
            added = o;  // the first line about the camera
            break;
        }
    }
    EXPECT_EQ(added.value(QStringLiteral("event")).toString(), QStringLiteral("service_added"));
    EXPECT_EQ(added.value(QStringLiteral("display_name")).toString(), QStringLiteral("Kitchen"));

    const QJsonObject r = LastRecord(probe, name);
    const QStringList keys = {"event",
                              "name",
                              "kind",
                              "display_name",
                              "host",
                              "address",
                              "local_address",
                              "port",
                              "interface",
                              "announcements",
                              "battery",
                              "password_protected",
                              "hevc",
                              "model",
                              "activity_flags",
                              "activity",
                              "streaming_active",
                              "busy_message",
                              "firmware",
                              "serial",
                              "protocol_too_old",
                              "protocol_too_new"};
    // The same key count as the list, so the record has exactly these 22 keys and none more.
    EXPECT_EQ(r.keys().size(), keys.size());
    for (const QString& key : keys)
        EXPECT_TRUE(r.contains(key)) << key.toStdString();
    EXPECT_EQ(r.value(QStringLiteral("kind")).toInt(), 0);
    EXPECT_EQ(r.value(QStringLiteral("display_name")).toString(), QStringLiteral("Kitchen"));
    EXPECT_EQ(r.value(QStringLiteral("port")).toInt(), 5400);
    EXPECT_EQ(r.value(QStringLiteral("host")).toString(), QStringLiteral("orvo-rig.local."));
    EXPECT_TRUE(
        r.value(QStringLiteral("address")).toString().startsWith(QLatin1String("198.18.0.")));
    EXPECT_EQ(r.value(QStringLiteral("local_address")), r.value(QStringLiteral("address")));
    EXPECT_GT(r.value(QStringLiteral("interface")).toInt(), 0);
    EXPECT_EQ(r.value(QStringLiteral("battery")).toInt(), 55);
    EXPECT_FALSE(r.value(QStringLiteral("password_protected")).toBool());
    EXPECT_FALSE(r.value(QStringLiteral("hevc")).toBool());
    EXPECT_EQ(r.value(QStringLiteral("model")).toInt(), 3);
    EXPECT_EQ(r.value(QStringLiteral("activity_flags")).toInt(), 8 + 32);
    EXPECT_EQ(r.value(QStringLiteral("activity")).toString(), QStringLiteral("Wired Webcam Mode"));
    EXPECT_TRUE(r.value(QStringLiteral("streaming_active")).toBool());
    EXPECT_EQ(r.value(QStringLiteral("busy_message")).toString(),
              QStringLiteral("This Orvo is currently in Wired Webcam Mode.  Would you like to "
                             "switch to Wireless?"));
    // fw_version=2.0 is reported as three parts, with the missing patch as 0.
    EXPECT_EQ(r.value(QStringLiteral("firmware")).toArray(), (QJsonArray{2, 0, 0}));
    EXPECT_EQ(r.value(QStringLiteral("serial")).toString(), QStringLiteral("XY200Q"));
    // webcam_protocol_version=1 is flagged too old, unlike 2 in the earlier tests.
    EXPECT_TRUE(r.value(QStringLiteral("protocol_too_old")).toBool());
    EXPECT_FALSE(r.value(QStringLiteral("protocol_too_new")).toBool());

    // Destroying the publisher withdraws the service, which the probe must print as
    // service_removed.
    publish.reset();
    EXPECT_TRUE(WaitUntil([&] { return Has(probe, "service_removed", name); }, 10000))
        << probe.Output().toStdString();
}

TEST_F(ProbeBrowse, FollowsTheSimulatorsHubAnnouncementAndItsChanges) {
    SKIP_WITHOUT_RIG();
    // Both the probe and the simulator use kind 1 here.
    Child probe(QStringLiteral(ORVO_BIN_DIR "/orvo-probe"),
                {QStringLiteral("--browse"), QStringLiteral("--kind"), QStringLiteral("1"),
                 QStringLiteral("--seconds"), QStringLiteral("60")});
    const QString name = QStringLiteral("Sim Hub");
    // The didevive_ keys carry the display name, identifier and OS for this kind; the port line
    // sets the port to 7100.
    WriteTxt({QStringLiteral("didevive_name=Studio"), QStringLiteral("didevive_id=HUB-7"),
              QStringLiteral("didevive_os=Linux"), QStringLiteral("activity=2"),
              QStringLiteral("enc_type=2"), QStringLiteral("camera_charge=90"),
              QStringLiteral("port 7100")});
    std::unique_ptr<Child> sim = StartSim(name, 1);
    ASSERT_TRUE(WaitUntil([&] { return !LastRecord(probe, name).isEmpty(); }, 10000))
        << probe.Output().toStdString();
    QJsonObject r = LastRecord(probe, name);
    EXPECT_EQ(r.value(QStringLiteral("kind")).toInt(), 1);
    EXPECT_EQ(r.value(QStringLiteral("identifier")).toString(), QStringLiteral("HUB-7"));
    EXPECT_EQ(r.value(QStringLiteral("os")).toString(), QStringLiteral("Linux"));
    EXPECT_EQ(r.value(QStringLiteral("model")).toInt(), 4);
    EXPECT_TRUE(r.value(QStringLiteral("hevc")).toBool());
    EXPECT_TRUE(r.value(QStringLiteral("streaming_active")).toBool());
    EXPECT_EQ(r.value(QStringLiteral("port")).toInt(), 7100);
    // Records of kind 1 carry identifier and os instead of firmware and serial.
    EXPECT_FALSE(r.contains(QStringLiteral("firmware")));
    EXPECT_FALSE(r.contains(QStringLiteral("serial")));

    // The new TXT drops didevive_os and changes the name and the port together.
    WriteTxt({QStringLiteral("didevive_name=Studio B"), QStringLiteral("didevive_id=HUB-7"),
              QStringLiteral("port 7101")});
    sim->Signal(SIGUSR1);
    // Waits on both fields, since the name and the port can arrive in separate records.
    ASSERT_TRUE(WaitUntil(
        [&] {
            r = LastRecord(probe, name);
            return r.value(QStringLiteral("display_name")) == QLatin1String("Studio B") &&
                   r.value(QStringLiteral("port")).toInt() == 7101;
        },
        10000))
        << probe.Output().toStdString();
    EXPECT_TRUE(Has(probe, "service_updated", name));
    // The dropped OS entry now reads as "undefined", not as the old value.
    EXPECT_EQ(r.value(QStringLiteral("os")).toString(), QStringLiteral("undefined"));

    // Resetting the pointer stops the simulator, whose withdrawal the probe must report.
    sim.reset();
    EXPECT_TRUE(WaitUntil([&] { return Has(probe, "service_removed", name); }, 10000))
        << probe.Output().toStdString();
}

}  // namespace
}  // namespace bonjour

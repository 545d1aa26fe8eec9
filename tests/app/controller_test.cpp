// The application controller over fakes of the sessions manager, the
// browsers, the password store, the panel, the updater and the dialogs; the
// settings, the log, the debug dialog and the uninstaller monitor are real.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTimer>

#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "platform/named_event.h"
#include "tests/app/controller_fakes.h"
#include "tests/support/temp_dir.h"
#include "webcam/app/settings.h"
#include "webcam/app/virtual_camera.h"
#include "webcam/base/program_identity.h"
#include "webcam/devices/uninstaller_monitor.h"
#include "webcam/ui/debug_dialog.h"

namespace {

using orvo_test::FakeBrowser;
using orvo_test::FakeDialogs;
using orvo_test::FakeMenu;
using orvo_test::FakePasswords;
using orvo_test::FakeSessions;
using orvo_test::FakeUpdater;

// Compared as a whole string against entries in the dialogs fake, so it must match character for
// character, including the double space after the colon. It is the message every busy camera gets,
// whatever browser kind announced it.
const QString kBusyError = QStringLiteral("error|Error!|Unable to connect:  camera is busy.");

// One settings and data folder for the whole program: QSettings keeps the
// configuration folder it saw first.
orvo_test::TempDir& HomeDir() {
    // A function-local static is built on the first call and destroyed only at program exit, so
    // SetUpTestSuite and every test share one directory.
    static orvo_test::TempDir dir;
    return dir;
}

// Queued signal connections only run when posted events are delivered, so tests call this after
// emitting a signal whose handler runs later, before checking what it changed.
void Drain() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Builds a record that clears every connect check: status "Ready", not busy, no update required,
// no password. Tests change just the field under test. The display name "Cam " plus id is what the
// panel entry shows, so "cam1" appears as "Cam cam1". The default kind 0 makes Announce use
// browsers_[0].
CameraRecord Camera(const QString& id, int kind = 0) {
    CameraRecord r;
    r.kind = kind;
    r.id = id;
    r.display_name = QStringLiteral("Cam ") + id;
    r.address = QHostAddress(QStringLiteral("198.18.0.2"));
    r.port = 7000;
    r.local_address = QHostAddress(QStringLiteral("198.18.0.1"));
    r.status_text = QStringLiteral("Ready");
    r.battery = 76;
    r.os = QStringLiteral("1.17.12");
    return r;
}

// Each test builds the controller through MakeParts, whose factories keep raw pointers to the
// fakes the controller then owns. The pointers are valid only while controller_ lives. A reset
// followed by Build replaces every fake, so counters such as sessions_->adds start again from
// empty.
class ControllerTest : public ::testing::Test {
protected:
    // The XDG homes are set before any QSettings object exists in the process, because QSettings
    // keeps the first folder it resolves. This keeps settings and data files inside the temporary
    // directory instead of the user's home.
    static void SetUpTestSuite() {
        const std::string base = HomeDir().path();
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        QDir().mkpath(QString::fromStdString(base + "/data"));
    }

    // Clearing every key makes each test independent of the tests run before it. Tests of
    // first-start behaviour remove the consent or explanation key again themselves.
    void SetUp() override {
        {
            QSettings s(QSettings::NativeFormat, QSettings::UserScope,
                        QLatin1String(settings::kOrganization),
                        QLatin1String(settings::kApplication));
            s.clear();
            // Most tests run after the first start's questions were answered.
            s.setValue(QLatin1String(settings::kMixpanelAllowed), false);
            s.setValue(QLatin1String(settings::kExplanationShowed), true);
            // The scope ends, and the values are written, before any test builds a controller that
            // reads them through its own settings object.
            s.sync();
        }
        // Deleting the log makes CountInLog count only lines written during this test. Rebuilds
        // within one test still append to the same file.
        QFile::remove(program::DataFolder() + "webcam.log");
        // The process id keeps parallel test processes from sharing one named event. Within one
        // process every test reuses the same name, which is why TearDown resets it.
        event_name_ = "orvo-ctl-test-" + std::to_string(getpid());
        // A new fake per test empties its recorded lists. It is shared with the parts, so the same
        // object keeps counting across rebuilds inside one test.
        dialogs_ = std::make_shared<FakeDialogs>();
    }

    // The controller, and with it the uninstaller monitor, goes first. The event is then reset, so
    // a Set left by UninstallerSignalQuitsTheRunningProgram cannot quit a later test's program.
    // The error code is not inspected.
    void TearDown() override {
        controller_.reset();
        uint32_t error = 0;
        platform::NamedEvent e = platform::NamedEvent::CreateOrOpen(event_name_, &error);
        e.Reset();
    }

    // Every factory lambda captures this and stores a non-owning pointer to the object it hands
    // over. Browsers are filed by the kind they are made for, so kinds must stay within 0 to 2 to
    // fit browsers_. The updater pointer is overwritten on each creation, so it always names the
    // newest updater.
    QVirtualCamera::Parts MakeParts() {
        QVirtualCamera::Parts parts;
        parts.make_log_sender = [this](const QString&) {
            auto r = std::make_unique<orvo_test::FakeReporter>();
            reporter_ = r.get();
            return r;
        };
        parts.make_sessions = [this] {
            auto s = std::make_unique<FakeSessions>();
            sessions_ = s.get();
            return s;
        };
        parts.make_password_store = [this] {
            auto p = std::make_unique<FakePasswords>();
            passwords_ = p.get();
            return p;
        };
        parts.make_menu = [this] {
            auto m = std::make_unique<FakeMenu>();
            menu_ = m.get();
            return m;
        };
        parts.make_browser = [this](int kind) {
            auto b = std::make_unique<FakeBrowser>();
            browsers_[kind] = b.get();
            return b;
        };
        parts.make_uninstaller_monitor = [this] {
            return std::make_unique<UninstallerMonitor>(event_name_);
        };
        parts.make_updater = [this](const QString&, const QString&, bool quiet) {
            auto u = std::make_unique<FakeUpdater>();
            u->quiet = quiet;
            updater_ = u.get();
            return u;
        };
        parts.make_analytics = [this] {
            auto a = std::make_shared<orvo_test::FakeAnalytics>();
            analytics_ = a.get();
            return a;
        };
        parts.dialogs = dialogs_;
        parts.system_uses_light_theme = [this] { return light_theme_; };
        // Throwing here, when hevc_throws_ is set, is how FailingStartShowsCannotStart makes the
        // start sequence fail after a successful Build.
        parts.hevc_available = [this] {
            if (hevc_throws_)
                throw std::runtime_error("no decoder");
            return hevc_available_;
        };
        // An empty version string is the case NoTlsLibraryFailsWithSslError drives, and
        // construction then throws.
        parts.ssl_version = [this] { return ssl_version_; };
        return parts;
    }

    // make_unique builds the new controller before the old one is destroyed, so the two overlap
    // briefly. Tests that rebuild therefore reset controller_ first.
    void Build() { controller_ = std::make_unique<QVirtualCamera>(MakeParts()); }

    // Built, first update check answered "nothing to install": running.
    void BuildAndStart() {
        Build();
        emit updater_->finished(false);
        ASSERT_TRUE(controller_->started());
    }

    // The record is stored before the signal because the controller handles ServiceAdded at once,
    // with no Drain, and tests read the panel entry right after this call.
    void Announce(const CameraRecord& r) {
        browsers_[r.kind]->records[r.id] = r;
        emit browsers_[r.kind]->ServiceAdded(r.id, r.display_name);
    }

    // Sends the same toggle a panel checkbox would send; false unticks the camera.
    void Tick(const QString& id, bool checked = true) {
        emit menu_->orvoActionToggled(id, checked);
    }

    // A missing key reads back as an empty QString, which is how tests check that the last used
    // camera was forgotten.
    static QString Setting(const char* key) { return settings::ReadString(key); }

    // Returns 0 when no log file exists yet. Otherwise it counts non-overlapping occurrences
    // across the whole file, so a line written twice counts 2.
    static int CountInLog(const QString& needle) {
        QFile f(program::DataFolder() + "webcam.log");
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        return static_cast<int>(QString::fromUtf8(f.readAll()).count(needle));
    }

    // Runs the application's event loop until it quits or `ms` pass;
    // true when something quit it.
    static bool RunAppFor(int ms) {
        QTimer limit;  // gone on return, so it cannot end a later run
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        limit.start(ms);
        return QApplication::exec() != 99;
    }

    std::string event_name_;
    std::shared_ptr<FakeDialogs> dialogs_;
    // Only the value 1 selects the light icon; TrayIconFollowsTheTheme shows that 0 and 7 both
    // give the dark one.
    unsigned light_theme_ = 0;
    bool hevc_available_ = true;
    bool hevc_throws_ = false;
    QString ssl_version_ = QStringLiteral("OpenSSL 3.0.0");

    // These stay null until the matching factory runs. For example, analytics_ is only set if the
    // controller asks for analytics.
    orvo_test::FakeReporter* reporter_ = nullptr;
    FakeSessions* sessions_ = nullptr;
    FakePasswords* passwords_ = nullptr;
    FakeMenu* menu_ = nullptr;
    FakeBrowser* browsers_[3] = {};
    FakeUpdater* updater_ = nullptr;
    orvo_test::FakeAnalytics* analytics_ = nullptr;
    // Declared last, so on fixture destruction it goes before the members its factories wrote to;
    // TearDown also resets it explicitly.
    std::unique_ptr<QVirtualCamera> controller_;
};

// ---- Start-up ---------------------------------------------------------------------

TEST_F(ControllerTest, ConsentIsAskedOnceAndRemembered) {
    {
        QSettings s(QSettings::NativeFormat, QSettings::UserScope,
                    QLatin1String(settings::kOrganization), QLatin1String(settings::kApplication));
        // Removing the stored answer is what makes Build ask for consent.
        s.remove(QLatin1String(settings::kMixpanelAllowed));
    }
    // Answers are consumed one per question in order. Here the single true answer accepts the
    // consent question.
    dialogs_->question_answers = {true};
    Build();
    ASSERT_EQ(dialogs_->shown.size(), 1);
    EXPECT_TRUE(
        dialogs_->shown[0].startsWith("question|Send diagnostics to Orvo?|Help Orvo "
                                      "improve its products by sending diagnostics and "
                                      "usage data.                     Diagnostics"));
    EXPECT_TRUE(controller_->analyticsEnabled());
    // dialogs_ outlives the reset, so the next Build records into the same shown list.
    controller_.reset();

    // The answer stands: no second question, analytics again.
    dialogs_->shown.clear();
    Build();
    EXPECT_TRUE(dialogs_->shown.isEmpty());
    EXPECT_TRUE(controller_->analyticsEnabled());
    controller_.reset();

    // A "no" is remembered as well.
    {
        QSettings s(QSettings::NativeFormat, QSettings::UserScope,
                    QLatin1String(settings::kOrganization), QLatin1String(settings::kApplication));
        s.remove(QLatin1String(settings::kMixpanelAllowed));
    }
    dialogs_->question_answers = {false};
    Build();
    EXPECT_FALSE(controller_->analyticsEnabled());
    controller_.reset();
    Build();
    EXPECT_FALSE(controller_->analyticsEnabled());
    // Traced: shown was cleared before the second build, which asked nothing. The third build
    // asked once and the fourth asked nothing, so the list holds exactly one question.
    EXPECT_EQ(dialogs_->shown.size(), 1);
}

// With an empty version string the constructor throws before controller_ is assigned, so
// controller_ stays null and the reset in TearDown does nothing.
TEST_F(ControllerTest, NoTlsLibraryFailsWithSslError) {
    ssl_version_.clear();
    try {
        Build();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SSL error");
    }
    // The log line keeps its own spelling, and the empty version shows as nothing after the first
    // equals sign.
    EXPECT_EQ(CountInLog("SSl version= buildVersion="), 1);
}

TEST_F(ControllerTest, FirstUpdateCheckRunsAtOnceAndStartWaitsForIt) {
    Build();
    // Each entry records whether that check was user-initiated; the first check is not.
    ASSERT_EQ(updater_->checks, std::vector<bool>{false});  // not user-initiated
    EXPECT_TRUE(updater_->quiet);
    EXPECT_TRUE(controller_->updateCheckRunning());
    EXPECT_FALSE(controller_->started());
    EXPECT_EQ(controller_->trayIcon(), nullptr);
    EXPECT_FALSE(browsers_[0]->browsing);
    // The debug dialog shows minutes and the timer runs in milliseconds: 1440 × 60,000 =
    // 86,400,000 ms.
    EXPECT_EQ(controller_->debugDialog()->intervalEdit()->text(), QStringLiteral("1440"));
    EXPECT_EQ(controller_->updateTimer()->interval(), 86'400'000);

    emit updater_->finished(false);
    EXPECT_TRUE(controller_->started());
    EXPECT_FALSE(updater_->quiet);
    EXPECT_FALSE(controller_->updateCheckRunning());
    ASSERT_NE(controller_->trayIcon(), nullptr);
    EXPECT_EQ(controller_->trayIcon()->toolTip(), QStringLiteral("Orvo Wireless Webcam (Beta)"));
    EXPECT_TRUE(browsers_[0]->browsing);
    EXPECT_EQ(browsers_[0]->type, QStringLiteral("_cw-cameraman._tcp"));
    EXPECT_EQ(browsers_[0]->started_kind, 0);
    EXPECT_EQ(browsers_[1]->type, QStringLiteral("_orvo-didevive._tcp"));
    EXPECT_EQ(browsers_[1]->started_kind, 1);
    // The broadcaster browser stays off because SetUp cleared its support setting.
    EXPECT_FALSE(browsers_[2]->browsing);

    // Start runs once.
    emit updater_->finished(false);
    EXPECT_EQ(browsers_[0]->starts, 1);
}

TEST_F(ControllerTest, TrayIconFollowsTheTheme) {
    for (const auto& [theme, icon] :
         std::vector<std::pair<unsigned, const char*>>{{1, ":/images/icon-light.png"},
                                                       {0, ":/images/icon-dark.png"},
                                                       {7, ":/images/icon-dark.png"}}) {
        light_theme_ = theme;
        BuildAndStart();
        EXPECT_EQ(controller_->trayIconPath(), QLatin1String(icon)) << theme;
        // Reset so the next iteration builds a fresh controller that reads the theme again.
        controller_.reset();
    }
}

TEST_F(ControllerTest, ExplanationIsShownOnceOnFirstStart) {
    {
        QSettings s(QSettings::NativeFormat, QSettings::UserScope,
                    QLatin1String(settings::kOrganization), QLatin1String(settings::kApplication));
        s.remove(QLatin1String(settings::kExplanationShowed));
    }
    Build();
    // The explanation waits for Start, which needs the first update check answered.
    EXPECT_EQ(dialogs_->explanations, 0);  // not before Start
    emit updater_->finished(false);
    EXPECT_EQ(dialogs_->explanations, 1);
    EXPECT_TRUE(settings::ReadBool(settings::kExplanationShowed));
    controller_.reset();
    BuildAndStart();
    // The flag was saved by the first start, so the rebuilt controller does not show the
    // explanation again.
    EXPECT_EQ(dialogs_->explanations, 1);
}

TEST_F(ControllerTest, FailingStartShowsCannotStart) {
    // Build still succeeds; the decoder query, and so the failure, comes only when Start runs.
    hevc_throws_ = true;
    Build();
    emit updater_->finished(false);
    EXPECT_FALSE(controller_->started());
    EXPECT_EQ(dialogs_->shown.last(),
              QStringLiteral("cannot-start|Orvo Wireless Webcam (Beta)|Cannot start"));
}

TEST_F(ControllerTest, ExitBeforeTheFirstUpdateCheckDoesNotQuit) {
    Build();
    // The exit is emitted from inside the loop RunAppFor runs. Before Start it is ignored, so only
    // the 300 ms limit ends the loop.
    QTimer::singleShot(0, [this] { emit menu_->exitActionTriggered(); });
    EXPECT_FALSE(RunAppFor(300));

    // Once started, "Exit" ends the event loop.
    emit updater_->finished(false);
    QTimer::singleShot(0, [this] { emit menu_->exitActionTriggered(); });
    EXPECT_TRUE(RunAppFor(5000));
}

TEST_F(ControllerTest, UninstallerSignalQuitsTheRunningProgram) {
    BuildAndStart();
    // The real uninstaller monitor was built with event_name_, so setting that event from within
    // the running loop reaches the controller.
    QTimer::singleShot(0, [this] {
        uint32_t error = 0;
        platform::NamedEvent e = platform::NamedEvent::CreateOrOpen(event_name_, &error);
        ASSERT_TRUE(e.valid());
        e.Set();
    });
    EXPECT_TRUE(RunAppFor(5000));
    EXPECT_EQ(CountInLog("QVirtualCamera::SlotUninstallerStarted, CloseApp"), 1);
}

TEST_F(ControllerTest, UpdateFinishedWithQuitEndsTheProgram) {
    Build();
    // A finished signal that asks to quit ends the loop before the program has started.
    QTimer::singleShot(0, [this] { emit updater_->finished(true); });
    EXPECT_TRUE(RunAppFor(5000));
    EXPECT_FALSE(controller_->started());
}

// ---- Update checks ------------------------------------------------------------------

TEST_F(ControllerTest, TimerTicksAndPendingChecks) {
    Build();
    // A tick during the first check only marks it pending.
    controller_->On_CheckUpdateTimerEvent();
    EXPECT_EQ(updater_->checks.size(), 1u);
    EXPECT_TRUE(controller_->updateCheckPending());
    EXPECT_EQ(CountInLog("Another update in progress"), 1);
    emit updater_->finished(false);
    // Finishing the first check cleared the pending mark without running another check: the next
    // assertion still sees one check.
    EXPECT_FALSE(controller_->updateCheckPending());

    // While an application reads the virtual camera a tick does nothing.
    sessions_->active_clients = true;
    controller_->On_CheckUpdateTimerEvent();
    EXPECT_EQ(updater_->checks.size(), 1u);
    EXPECT_FALSE(controller_->updateCheckPending());
    EXPECT_TRUE(menu_->update_enabled);

    sessions_->active_clients = false;
    controller_->On_CheckUpdateTimerEvent();
    ASSERT_EQ(updater_->checks.size(), 2u);
    EXPECT_FALSE(updater_->checks[1]);
    // A running check turns the menu's update entry off.
    EXPECT_FALSE(menu_->update_enabled);

    // Pending, then the camera's video stops: the check runs then.
    controller_->On_CheckUpdateTimerEvent();
    EXPECT_TRUE(controller_->updateCheckPending());
    controller_->OnCameraVideoStopped("1.17.12", "SN", 0, "os", 30);
    EXPECT_FALSE(controller_->updateCheckPending());
    // Traced: the pending tick from earlier runs when video stops, giving a third check.
    EXPECT_EQ(updater_->checks.size(), 3u);
}

TEST_F(ControllerTest, OneAnswerRunsOnUpdateFinishedOnce) {
    BuildAndStart();
    emit menu_->updateActionTriggered();
    ASSERT_EQ(updater_->checks.size(), 2u);
    EXPECT_TRUE(updater_->checks[1]);  // user-initiated
    EXPECT_FALSE(menu_->update_enabled);
    // The second trigger comes while a check is running.
    emit menu_->updateActionTriggered();
    emit updater_->finished(false);
    EXPECT_TRUE(menu_->update_enabled);
    // Every check connected the updater again; the answer must still count once.
    EXPECT_EQ(CountInLog("[QVirtualCamera::OnUpdateFinished]: +"), 2);  // start + this one
}

TEST_F(ControllerTest, IntervalChangeReplacesTheTimer) {
    BuildAndStart();
    // Emitted through the debug dialog's own signal, so the connection to the controller is
    // exercised too, not just the slot.
    emit controller_->debugDialog()->setUpdateInterval(120000);
    ASSERT_NE(controller_->updateTimer(), nullptr);
    EXPECT_EQ(controller_->updateTimer()->interval(), 120000);
    EXPECT_TRUE(controller_->updateTimer()->isActive());
    EXPECT_EQ(CountInLog("[OnChangeUpdateInterval]: Setting update interval to 120000"), 1);
    controller_->OnChangeUpdateInterval(0);  // ignored: the timer would spin
    EXPECT_EQ(controller_->updateTimer()->interval(), 120000);
}

TEST_F(ControllerTest, AboutIsNotReopenedAndEntriesComeBack) {
    BuildAndStart();
    // The hook runs while the fake About dialog is open, which is the only time re-entry and the
    // disabled entries can be observed.
    dialogs_->during_about = [this] {
        EXPECT_FALSE(menu_->dialogs_enabled);
        EXPECT_FALSE(menu_->update_enabled);
        controller_->About();  // re-entry while open: ignored
    };
    emit menu_->aboutActionTriggered();
    // Still one About after the re-entrant call.
    EXPECT_EQ(dialogs_->abouts, 1);
    EXPECT_EQ(dialogs_->shown.last(), QStringLiteral("about|Version 0.8.2"));
    EXPECT_TRUE(menu_->dialogs_enabled);
    EXPECT_TRUE(menu_->update_enabled);

    // With a check running the update entry stays off after About.
    emit menu_->updateActionTriggered();
    dialogs_->during_about = nullptr;
    controller_->About();
    EXPECT_FALSE(menu_->update_enabled);
}

TEST_F(ControllerTest, BroadcasterBrowserFollowsItsSetting) {
    BuildAndStart();
    EXPECT_FALSE(browsers_[2]->browsing);
    // setChecked emits the box's toggled signal, which reaches the controller, the browser and the
    // setting.
    controller_->debugDialog()->corvinBox()->setChecked(true);
    EXPECT_TRUE(browsers_[2]->browsing);
    EXPECT_EQ(browsers_[2]->type, QStringLiteral("_tavi-cameraman._tcp"));
    EXPECT_TRUE(settings::ReadBool(settings::kCorvinSupport));
    controller_->debugDialog()->corvinBox()->setChecked(false);
    EXPECT_FALSE(browsers_[2]->browsing);
    EXPECT_FALSE(settings::ReadBool(settings::kCorvinSupport));

    // On at the next start: browsed from the start.
    controller_->OnCorvinSupportChanged(true);
    controller_.reset();
    BuildAndStart();
    EXPECT_TRUE(browsers_[2]->browsing);
}

TEST_F(ControllerTest, ForcedFullHdGoesToSettingsAndManager) {
    settings::Write(settings::kForcedFullHD, true);
    // Build alone, with no Start, already hands the saved value to the sessions manager.
    Build();
    EXPECT_TRUE(sessions_->forced_full_hd);
    controller_->OnForce1080Changed(false);
    EXPECT_FALSE(sessions_->forced_full_hd);
    EXPECT_FALSE(settings::ReadBool(settings::kForcedFullHD));
}

TEST_F(ControllerTest, ReportLogsStatisticsThenShowsTheForm) {
    BuildAndStart();
    emit sessions_->sessionSyncStats("a", "sync text 1");
    emit sessions_->sessionAudioStats("a", "audio text 2");
    emit sessions_->sessionVideoStats("a", "video text 3");
    // The statistics reach the debug dialog through queued connections, so the label is checked
    // only after draining.
    Drain();
    EXPECT_EQ(controller_->debugDialog()->syncLabel()->text(), QStringLiteral("sync text 1"));
    emit menu_->reportActionTriggered();
    // reporter_ was set by the log-sender factory when the report was requested. Each statistic
    // text is logged once before the form opens.
    EXPECT_EQ(reporter_->shows, 1);
    EXPECT_EQ(CountInLog("sync text 1"), 1);
    EXPECT_EQ(CountInLog("video text 3"), 1);
}

TEST_F(ControllerTest, TrayIconClickTogglesThePanel) {
    BuildAndStart();
    controller_->TrayIconActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(menu_->shown);
    // Trigger and Context each switch the panel; a middle click leaves it unchanged.
    controller_->TrayIconActivated(QSystemTrayIcon::MiddleClick);  // ignored
    EXPECT_TRUE(menu_->shown);
    controller_->TrayIconActivated(QSystemTrayIcon::Context);
    EXPECT_FALSE(menu_->shown);
}

// ---- Ticking ------------------------------------------------------------------------

TEST_F(ControllerTest, TickConnectsAndUntickForgetsTheCamera) {
    BuildAndStart();
    CameraRecord cam = Camera("cam1");
    cam.hevc = true;
    Announce(cam);
    ASSERT_EQ(menu_->entries.count("cam1"), 1u);
    EXPECT_EQ(menu_->entries["cam1"].state, QStringLiteral("Ready"));
    EXPECT_EQ(menu_->entries["cam1"].name, QStringLiteral("Cam cam1"));
    EXPECT_EQ(menu_->entries["cam1"].battery, 76);

    // The camera announces HEVC and the decoder is available by default, so the session is added
    // with HEVC on. disconnect_all stays false for a camera that is not busy.
    Tick("cam1");
    ASSERT_EQ(sessions_->adds.size(), 1u);
    EXPECT_EQ(sessions_->adds[0].id, QStringLiteral("cam1"));
    EXPECT_EQ(sessions_->adds[0].kind, 0);
    EXPECT_TRUE(sessions_->adds[0].hevc);
    EXPECT_FALSE(sessions_->adds[0].disconnect_all);
    EXPECT_EQ(menu_->selected, QStringLiteral("cam1"));
    EXPECT_TRUE(menu_->entries["cam1"].ticked);
    EXPECT_EQ(Setting(settings::kLastUsedCamera), QStringLiteral("cam1"));

    Tick("cam1", false);
    EXPECT_EQ(sessions_->removed, QStringList{"cam1"});
    EXPECT_EQ(Setting(settings::kLastUsedCamera), QString());
    // The refresh after the untick must not reconnect the camera just left.
    EXPECT_EQ(sessions_->adds.size(), 1u);
    EXPECT_FALSE(menu_->entries["cam1"].ticked);
    EXPECT_TRUE(menu_->triggered.isEmpty());

    // The same when the camera was the last used one at start-up (and so
    // reconnected by itself): unticking it must stick.
    controller_.reset();
    // With cam1 saved as last used before start, announcing it alone connects it (adds becomes 1)
    // without any tick.
    settings::Write(settings::kLastUsedCamera, QStringLiteral("cam1"));
    BuildAndStart();
    Announce(cam);
    ASSERT_EQ(sessions_->adds.size(), 1u);
    Tick("cam1", false);
    // A refresh of the same camera after the untick must not bring it back.
    emit browsers_[0]->ServiceUpdated("cam1");
    EXPECT_EQ(sessions_->adds.size(), 1u);
    EXPECT_EQ(Setting(settings::kLastUsedCamera), QString());
}

TEST_F(ControllerTest, HevcNeedsCameraAndDecoder) {
    // The camera offers HEVC but the decoder does not, so the session is added without it.
    hevc_available_ = false;
    BuildAndStart();
    CameraRecord cam = Camera("cam1");
    cam.hevc = true;
    Announce(cam);
    Tick("cam1");
    ASSERT_EQ(sessions_->adds.size(), 1u);
    EXPECT_FALSE(sessions_->adds[0].hevc);
}

TEST_F(ControllerTest, BusyCameraNeverConnects) {
    // Kinds 0 to 2 go to the matching browser; the busy flag blocks all three the same way.
    for (int kind : {0, 1, 2}) {
        BuildAndStart();
        CameraRecord cam = Camera("busy", kind);
        cam.activity_state = 0x4;
        cam.busy = true;
        cam.status_text = QStringLiteral("Streaming");
        Announce(cam);
        Tick("busy");
        EXPECT_TRUE(sessions_->adds.empty()) << kind;
        EXPECT_EQ(dialogs_->shown.last(), kBusyError) << kind;
        EXPECT_FALSE(menu_->entries["busy"].ticked) << kind;
        controller_.reset();
        // Cleared so that last() in the next iteration is that iteration's message. dialogs_ is
        // the one object that survives the reset.
        dialogs_->shown.clear();
    }
}

TEST_F(ControllerTest, VersionChecksStopSingleCameras) {
    struct Case {
        int type;
        bool firmware;
        QString expected;
    };
    const QString fw = QStringLiteral(
        "warning|Warning!|Update required.\nPlease open the Orvo 2.0 app on your mobile device "
        "to update your Orvo's firmware to %1 or above");
    // Each firmware case carries a camera type and the version text the warning names for it. Type
    // 5 gets generic wording, and the last case needs an app update instead of a firmware update.
    const std::vector<Case> cases = {
        {0, true, fw.arg("version 1.17.12")},
        {1, true, fw.arg("version 1.17.12")},
        {2, true, fw.arg("version 1.1.68")},
        {3, true, fw.arg("version 1.0.1")},
        {5, true, fw.arg("the latest version")},
        {0, false,
         "error|Error!|Your application is out of date. Please update it to the latest version."},
    };
    BuildAndStart();
    for (const Case& c : cases) {
        CameraRecord cam = Camera("old");
        cam.camera_type = c.type;
        cam.firmware_update_required = c.firmware;
        cam.app_update_required = !c.firmware;
        // Re-announcing the same id replaces the record in browsers_[0]. Each failed tick leaves
        // the entry unticked, so the next Tick is a fresh attempt.
        Announce(cam);
        Tick("old");
        EXPECT_EQ(dialogs_->shown.last(), c.expected) << c.type;
        EXPECT_TRUE(sessions_->adds.empty());
        EXPECT_FALSE(menu_->entries["old"].ticked);
    }
}

TEST_F(ControllerTest, BusyModeQuestionDecidesAndDisconnectsOthers) {
    BuildAndStart();
    CameraRecord cam = Camera("rec");
    cam.activity_state = 0x2;  // bit 0 clear: ask first
    cam.status_text = QStringLiteral("Recording");
    cam.busy_question = QStringLiteral("Orvo is recording. Stop and use as webcam?");
    Announce(cam);

    // Answering "no" to the busy question must leave the camera unconnected and unticked.
    dialogs_->question_answers = {false};
    Tick("rec");
    EXPECT_EQ(dialogs_->shown.last(),
              QStringLiteral("question|Warning!|Orvo is recording. Stop and use as webcam?"));
    EXPECT_TRUE(sessions_->adds.empty());
    EXPECT_FALSE(menu_->entries["rec"].ticked);

    dialogs_->question_answers = {true};
    Tick("rec");
    ASSERT_EQ(sessions_->adds.size(), 1u);
    // Taking over a busy camera after a "yes" asks the manager to disconnect its other clients.
    EXPECT_TRUE(sessions_->adds[0].disconnect_all);

    // Bit 0 set: taken over without a question.
    controller_.reset();
    dialogs_->shown.clear();
    // A fresh build gives a fresh sessions fake, so adds starts empty again.
    BuildAndStart();
    cam.activity_state = 0x3;
    Announce(cam);
    Tick("rec");
    EXPECT_TRUE(dialogs_->shown.isEmpty());
    ASSERT_EQ(sessions_->adds.size(), 1u);
    EXPECT_FALSE(sessions_->adds[0].disconnect_all);
}

TEST_F(ControllerTest, PasswordPaths) {
    BuildAndStart();
    CameraRecord cam = Camera("lock");
    cam.password_protected = true;
    Announce(cam);
    EXPECT_TRUE(menu_->entries["lock"].locked);

    // Stored: used without asking.
    passwords_->stored["lock"] = QStringLiteral("stored-pw");
    Tick("lock");
    ASSERT_EQ(sessions_->adds.size(), 1u);
    EXPECT_EQ(sessions_->adds[0].password, QStringLiteral("stored-pw"));
    EXPECT_EQ(dialogs_->password_prompts, 0);
    // Unticking between paths makes the next Tick a new connection attempt.
    Tick("lock", false);

    // None stored: asked.
    passwords_->stored.clear();
    dialogs_->passwords = {QStringLiteral("typed")};
    Tick("lock");
    ASSERT_EQ(sessions_->adds.size(), 2u);
    EXPECT_EQ(sessions_->adds[1].password, QStringLiteral("typed"));
    Tick("lock", false);

    // Cancelled: not connected, and the last used camera forgotten.
    settings::Write(settings::kLastUsedCamera, QStringLiteral("other"));
    dialogs_->passwords = {std::nullopt};
    Tick("lock");
    EXPECT_EQ(sessions_->adds.size(), 2u);
    EXPECT_EQ(Setting(settings::kLastUsedCamera), QString());
    EXPECT_FALSE(menu_->entries["lock"].ticked);

    // A prompt that cannot be built counts as cancelled.
    dialogs_->password_throws = true;
    Tick("lock");
    EXPECT_EQ(sessions_->adds.size(), 2u);
    EXPECT_EQ(CountInLog("Creating password dialog form error \"no form\"!"), 1);
}

TEST_F(ControllerTest, HubPasswordCancelKeepsLastUsedCamera) {
    BuildAndStart();
    CameraRecord hub = Camera("hub", 1);
    hub.password_protected = true;
    Announce(hub);
    settings::Write(settings::kLastUsedCamera, QStringLiteral("other"));
    dialogs_->passwords = {std::nullopt};
    Tick("hub");
    EXPECT_TRUE(sessions_->adds.empty());
    // For kind 1, cancelling leaves the saved last used camera as it was.
    EXPECT_EQ(Setting(settings::kLastUsedCamera), QStringLiteral("other"));

    dialogs_->passwords = {QStringLiteral("pw")};
    Tick("hub");
    ASSERT_EQ(sessions_->adds.size(), 1u);
    EXPECT_EQ(sessions_->adds[0].kind, 1);
    // A successful hub connection does save it as last used.
    EXPECT_EQ(Setting(settings::kLastUsedCamera), QStringLiteral("hub"));
}

TEST_F(ControllerTest, AuthorisationAnswers) {
    BuildAndStart();
    CameraRecord cam = Camera("lock");
    cam.password_protected = true;
    Announce(cam);
    dialogs_->passwords = {QStringLiteral("good")};
    Tick("lock");
    ASSERT_EQ(sessions_->adds.size(), 1u);

    // Success saves the password that worked.
    emit sessions_->sessionAuthorized("lock", 0, "", "good");
    Drain();
    EXPECT_EQ(passwords_->stored["lock"], QStringLiteral("good"));
    EXPECT_EQ(CountInLog("camera=lock, code=0, msg=\"\"."), 1);

    // A stored password that fails is cleared without a word; the user is asked.
    dialogs_->shown.clear();
    dialogs_->passwords = {QStringLiteral("second")};
    // The failing password "good" equals the stored one, so the stored password is cleared
    // silently and the user is asked. authorized records pairs whose second member is the password
    // sent next.
    emit sessions_->sessionAuthorized("lock", 2, "Wrong password", "good");
    Drain();
    EXPECT_EQ(passwords_->stored["lock"], QString());
    EXPECT_TRUE(dialogs_->shown.isEmpty());
    ASSERT_EQ(sessions_->authorized.size(), 1u);
    EXPECT_EQ(sessions_->authorized[0].second, QStringLiteral("second"));

    // A typed password that fails is reported before asking again.
    dialogs_->passwords = {QStringLiteral("third")};
    // "second" was typed, not stored, so the error is shown before the prompt opens again.
    emit sessions_->sessionAuthorized("lock", 2, "Wrong password", "second");
    Drain();
    ASSERT_EQ(dialogs_->shown.size(), 1);
    EXPECT_EQ(dialogs_->shown[0],
              QStringLiteral("error|Authorization failed|The password you have entered is "
                             "invalid.  Please try again."));
    ASSERT_EQ(sessions_->authorized.size(), 2u);

    // Cancelling the prompt ends the connection.
    dialogs_->passwords = {std::nullopt};
    // The cancelled prompt removes the session and clears the last used camera.
    emit sessions_->sessionAuthorized("lock", 2, "Wrong password", "third");
    Drain();
    EXPECT_EQ(sessions_->removed, QStringList{"lock"});
    EXPECT_EQ(Setting(settings::kLastUsedCamera), QString());

    // Other codes and cameras without a password change nothing.
    const int saves = passwords_->saves;
    emit sessions_->sessionAuthorized("lock", 5, "other", "x");
    emit sessions_->sessionAuthorized("nobody", 0, "", "x");
    Drain();
    EXPECT_EQ(passwords_->saves, saves);
}

// ---- Entries and reconnecting ----------------------------------------------------

TEST_F(ControllerTest, LastUsedCameraReconnectsOnlyWhenNothingStreams) {
    settings::Write(settings::kLastUsedCamera, QStringLiteral("fav"));
    BuildAndStart();
    EXPECT_EQ(controller_->lastUsedCamera(), QStringLiteral("fav"));

    // Another camera streams: the favourite is only shown busy.
    sessions_->current = QStringLiteral("other");
    Announce(Camera("other"));
    Announce(Camera("fav"));
    EXPECT_TRUE(sessions_->adds.empty());
    EXPECT_TRUE(menu_->entries["fav"].disabled);
    EXPECT_FALSE(menu_->entries["fav"].ticked);
    // A streaming camera's entry shows its rate text, and no statistics have arrived yet, so the
    // text is empty.
    EXPECT_EQ(menu_->entries["other"].state, QString());  // the current camera's text is its rate
    EXPECT_FALSE(menu_->entries["other"].disabled);

    // Nothing streams: the next refresh with "Ready" reconnects it.
    sessions_->current.clear();
    // The refresh is what triggers the reconnect; no tick is involved.
    emit browsers_[0]->ServiceUpdated("fav");
    ASSERT_EQ(sessions_->adds.size(), 1u);
    EXPECT_EQ(sessions_->adds[0].id, QStringLiteral("fav"));
    EXPECT_TRUE(menu_->entries["fav"].ticked);

    // Not while it reports anything but "Ready".
    controller_.reset();
    BuildAndStart();
    CameraRecord charging = Camera("fav");
    charging.status_text = QStringLiteral("Recording");
    Announce(charging);
    EXPECT_TRUE(sessions_->adds.empty());
}

TEST_F(ControllerTest, StatisticsText) {
    BuildAndStart();
    Announce(Camera("cam"));
    // Worked cases: 3456 shows as 3.5 and 100 as 0.1, while 99 shows as 0. The resolution and
    // codec text pass through unchanged.
    for (const auto& [rate, res, expected] :
         std::vector<std::tuple<double, const char*, const char*>>{
             {99, "720p", "720p 0 Mbit/s (H.264)"},
             {3456, "1080p", "1080p 3.5 Mbit/s (H.264)"},
             {100, "480p", "480p 0.1 Mbit/s (H.264)"}}) {
        emit sessions_->sessionUserStats("cam", rate, res, "H.264");
        EXPECT_EQ(menu_->entries["cam"].state, QLatin1String(expected));
    }
}

TEST_F(ControllerTest, ErrorsReconnectsAndRemovals) {
    BuildAndStart();
    Announce(Camera("cam"));
    Announce(Camera("idle"));
    Tick("cam");

    // An empty message shows as "Unknown Error". The error for the unticked camera is ignored and
    // its state text is kept.
    emit sessions_->sessionError("cam", "");
    emit sessions_->sessionError("idle", "ignored");
    Drain();
    EXPECT_EQ(menu_->entries["cam"].state, QStringLiteral("Unknown Error"));
    EXPECT_EQ(menu_->entries["idle"].state, QStringLiteral("Ready"));

    emit sessions_->sessionReconnecting("cam");
    Drain();
    EXPECT_EQ(menu_->entries["cam"].state, QStringLiteral("reconnecting..."));
    // A reconnect report shows the reconnecting text and resumes that session.
    EXPECT_EQ(sessions_->resumed, QStringList{"cam"});

    // The streaming camera's announcement goes away: kept while it streams.
    browsers_[0]->records.erase("cam");
    emit browsers_[0]->ServiceRemoved("cam");
    EXPECT_EQ(menu_->entries.count("cam"), 1u);
    // An idle camera that goes away leaves the panel.
    browsers_[0]->records.erase("idle");
    emit browsers_[0]->ServiceRemoved("idle");
    EXPECT_EQ(menu_->entries.count("idle"), 0u);
    EXPECT_TRUE(sessions_->removed.contains("idle"));

    // A reconnect report for a camera no browser knows: it is gone.
    emit sessions_->sessionReconnecting("cam");
    Drain();
    EXPECT_EQ(menu_->entries.count("cam"), 0u);
    EXPECT_TRUE(sessions_->removed.contains("cam"));
}

TEST_F(ControllerTest, BroadcasterRemovalFollowsSupport) {
    settings::Write(settings::kCorvinSupport, true);
    BuildAndStart();
    Announce(Camera("tv", 2));
    Tick("tv");
    // The fake reports tv as current after the tick, and that is what keeps it on removal.
    ASSERT_EQ(sessions_->current, QStringLiteral("tv"));
    browsers_[2]->records.erase("tv");
    emit browsers_[2]->ServiceRemoved("tv");
    EXPECT_EQ(menu_->entries.count("tv"), 1u);  // streaming: kept

    // With support off, removing the broadcaster drops it even though it is still current.
    controller_->OnCorvinSupportChanged(false);
    emit browsers_[2]->ServiceRemoved("tv");
    EXPECT_EQ(menu_->entries.count("tv"), 0u);
    EXPECT_EQ(CountInLog("[QVirtualCamera::OnCorvinRemoved]: Remove Corvin [tv] "), 1);
}

TEST_F(ControllerTest, ShouldDisconnect) {
    BuildAndStart();
    Announce(Camera("cam"));
    Announce(Camera("hub", 1));
    Tick("cam");

    // Not the current camera: only refreshed.
    emit sessions_->sessionShouldDisconnect("hub");
    Drain();
    // A disconnect request for a camera that is not current only refreshes it and removes nothing.
    EXPECT_TRUE(sessions_->removed.isEmpty());

    emit sessions_->sessionShouldDisconnect("cam");
    Drain();
    EXPECT_EQ(sessions_->removed, QStringList{"cam"});
    EXPECT_EQ(Setting(settings::kLastUsedCamera), QString());
    EXPECT_EQ(dialogs_->shown.last(),
              QStringLiteral("error|Orvo Disconnected|If this is an error,  please reconnect "
                             "manually or select a different video source."));
    // Forgotten: the refresh after it does not reconnect.
    EXPECT_EQ(sessions_->adds.size(), 1u);

    // With the hub current, the same request shows a message titled for the hub.
    Tick("hub");
    emit sessions_->sessionShouldDisconnect("hub");
    Drain();
    EXPECT_TRUE(dialogs_->shown.last().startsWith("error|Didevive Disconnected|"));
}

TEST_F(ControllerTest, VideoStartAndStopReachAnalytics) {
    settings::Write(settings::kMixpanelAllowed, true);
    // Analytics is created only when consent is stored as true; the ASSERT guards the pointer
    // before it is used.
    BuildAndStart();
    ASSERT_NE(analytics_, nullptr);
    emit sessions_->sessionVideoStarted("1.17.12", "OR1ABC", 1, "cam-os");
    emit sessions_->sessionVideoStopped("1.17.12", "OR1ABC", 1, "cam-os", 42);
    // Events are recorded in emission order, and the duration of 42 leads the stopped entry.
    EXPECT_EQ(analytics_->events, (QStringList{"started 1.17.12 OR1ABC 1 cam-os",
                                               "stopped 42 1.17.12 OR1ABC 1 cam-os"}));
    // The log spells the source type as a name rather than the number that was emitted.
    EXPECT_EQ(CountInLog("OnCameraVideoStarted: WebcamSessionStarted fw=1.17.12 serial=OR1ABC "
                         "source_type=Orvo Alto os=cam-os"),
              1);
    EXPECT_EQ(CountInLog("OnCameraVideoStopped: WebcamSessionStopped fw=1.17.12 serial=OR1ABC "
                         "duration=42 source_type=Orvo Alto os=cam-os"),
              1);
}

TEST_F(ControllerTest, WiredCameraIsShownWiredAndDropsItsNetworkSession) {
    BuildAndStart();
    Announce(Camera("mcam"));
    Tick("mcam");
    // For the current camera the state text is emptied at once; the network session is dropped
    // only after the queued disconnect runs.
    controller_->USBDeviceAdded("mcam");
    EXPECT_EQ(menu_->entries["mcam"].state, QString());  // current: the text is emptied
    Drain();                                             // cameraShouldDisconnect is queued
    EXPECT_EQ(sessions_->removed, QStringList{"mcam"});

    // Unknown to the browsers and wired: "Wired", capital M.
    controller_->USBDeviceAdded("mwired");
    EXPECT_EQ(menu_->entries["mwired"].state, QStringLiteral("Wired"));
    EXPECT_EQ(menu_->entries["mwired"].name, QStringLiteral("Mwired"));
    EXPECT_TRUE(menu_->entries["mwired"].ticked);
    // Ticking a wired camera shows the warning about switching to wireless mode.
    Tick("mwired");
    EXPECT_TRUE(
        dialogs_->shown.last().startsWith("warning|Warning!|To switch to wireless mode,  "));
    // Unplugging removes the entry.
    controller_->USBDeviceRemoved("mwired");
    EXPECT_EQ(menu_->entries.count("mwired"), 0u);
}

}  // namespace

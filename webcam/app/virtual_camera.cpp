/*
 * QVirtualCamera is the tray program's controller. Its constructor builds every part from the
 * injected Parts factories, reads the settings, starts the first update check and a repeating
 * check timer, asks for analytics consent once, and wires the sessions, debug dialog, uninstaller
 * monitor and tray panel signals to its slots. In this file Start is called only from
 * OnUpdateFinished, after an update check ends without asking to quit. Start shows the tray icon
 * and begins camera discovery. The destructor takes the parts down in a fixed order that ends with
 * the log.
 */
#include "webcam/app/virtual_camera.h"

#include <QCoreApplication>
#include <QIcon>
#include <QSslSocket>
#include <QTimer>

#include <exception>
#include <stdexcept>

#include "webcam/app/settings.h"
#include "webcam/base/log/app_log.h"
#include "webcam/base/program_identity.h"
#include "webcam/devices/uninstaller_monitor.h"
#include "webcam/ui/debug_dialog.h"

namespace {

const char kClass[] = "QVirtualCamera";

QString Title() {
    return QLatin1String(program::kTitle);
}

const char kConsentTitle[] = "Send diagnostics to Orvo?";
// The run of 21 spaces belongs to the text.
const char kConsentText[] =
    "Help Orvo improve its products by sending diagnostics and usage data.                     "
    "Diagnostics data allows us to catch issues early so we may release fixes in a timely "
    "manner.";

}  // namespace

QVirtualCamera::QVirtualCamera(Parts parts)
    : parts_(std::move(parts)),
      data_folder_(program::DataFolder()),
      logger_(data_folder_),
      log_registration_(logger_) {
    // 1. The log first, so everything after it can log; then the report sender.
    log_sender_ = parts_.make_log_sender(data_folder_);

    // 2. The parts that do the work.
    sessions_ = parts_.make_sessions();
    passwords_ = parts_.make_password_store();
    menu_ = parts_.make_menu();
    // One browser per kind, 0 to 2; Start and the destructor index the same array. Kind 2 is the
    // one the debug dialog can switch on and off.
    for (int kind = 0; kind < 3; ++kind)
        browsers_[kind] = parts_.make_browser(kind);

    // 3. Settings the debug dialog shows; the uninstaller monitor.
    forced_full_hd_ = settings::ReadBool(settings::kForcedFullHD);
    corvin_support_ = settings::ReadBool(settings::kCorvinSupport);
    debug_dialog_ = std::make_shared<ui::DebugDialog>(forced_full_hd_, corvin_support_);
    uninstaller_monitor_ = parts_.make_uninstaller_monitor();
    last_used_camera_ = settings::ReadString(settings::kLastUsedCamera);

    // 4-6.
    const QString ssl_version = parts_.ssl_version();
    applog::Log(QStringLiteral("%1 application dir=%2").arg(QLatin1String(kClass), data_folder_));
    applog::Log(QStringLiteral("SSl version=%1 buildVersion=%2")
                    .arg(ssl_version, QSslSocket::sslLibraryBuildVersionString()));
    sessions_->SetForcedFullHD(forced_full_hd_);
    // SetForcedFullHD has already run by this point. The exception leaves the constructor, and
    // main catches it and shows its text in an error box.
    if (ssl_version.isEmpty())
        throw std::runtime_error("SSL error");

    // 7-9. The first update check runs at once; Start follows its answer.
    updater_ = parts_.make_updater(QLatin1String(program::kVersion), Title(), updater_quiet_);
    // Start is not called here. OnUpdateFinished calls it when this check answers without asking
    // to quit. The updater was made with updater_quiet_ as it stands now, and Start later clears
    // it.
    StartUpdateCheck(false);
    update_timer_ = new QTimer(this);
    connect(update_timer_, &QTimer::timeout, this, &QVirtualCamera::On_CheckUpdateTimerEvent);
    update_timer_->start(kUpdateIntervalMs);
    // The debug dialog is told the interval that is actually running, so its field matches the
    // timer.
    debug_dialog_->SetUpdateInterval(kUpdateIntervalMs);

    // 10. Analytics only with the user's consent, asked once.
    bool allowed = false;
    if (settings::Contains(settings::kMixpanelAllowed)) {
        allowed = settings::ReadBool(settings::kMixpanelAllowed);
    } else {
        // The answer is stored whether it is yes or no, so the question comes only while the
        // setting is missing. A stored false keeps analytics off without asking again.
        allowed =
            parts_.dialogs->QuestionBox(QLatin1String(kConsentTitle), QLatin1String(kConsentText));
        settings::Write(settings::kMixpanelAllowed, allowed);
    }
    if (allowed)
        analytics_ = parts_.make_analytics();

    // 11-12. Session events come from the manager's and the sessions' threads.
    ISessionsManager* m = sessions_.get();
    // With queued connections each slot runs later, on this object's thread, in the order the
    // signals were emitted.
    connect(m, &ISessionsManager::sessionDisconnected, this, &QVirtualCamera::OnCameraDisconnected,
            Qt::QueuedConnection);
    connect(m, &ISessionsManager::sessionConnected, this, &QVirtualCamera::OnCameraConnected,
            Qt::QueuedConnection);
    connect(m, &ISessionsManager::sessionReconnecting, this, &QVirtualCamera::OnCameraReconnecting,
            Qt::QueuedConnection);
    connect(m, &ISessionsManager::sessionError, this, &QVirtualCamera::OnCameraError,
            Qt::QueuedConnection);
    connect(m, &ISessionsManager::sessionAuthorized, this, &QVirtualCamera::OnCameraAuthorized,
            Qt::QueuedConnection);
    connect(m, &ISessionsManager::sessionShouldDisconnect, this,
            &QVirtualCamera::OnCameraShouldDisconnect, Qt::QueuedConnection);
    connect(m, &ISessionsManager::sessionSyncStats, this, &QVirtualCamera::UpdateSyncStats,
            Qt::QueuedConnection);
    connect(m, &ISessionsManager::sessionAudioStats, this, &QVirtualCamera::UpdateAudioStats,
            Qt::QueuedConnection);
    connect(m, &ISessionsManager::sessionVideoStats, this, &QVirtualCamera::UpdateVideoStats,
            Qt::QueuedConnection);
    // These three use the default connection type: direct when emitted on this object's thread,
    // queued otherwise.
    connect(m, &ISessionsManager::sessionUserStats, this, &QVirtualCamera::UpdateStatistics);
    connect(m, &ISessionsManager::sessionVideoStarted, this, &QVirtualCamera::OnCameraVideoStarted);
    connect(m, &ISessionsManager::sessionVideoStopped, this, &QVirtualCamera::OnCameraVideoStopped);
    // Queued back to this object, so a disconnect requested from inside a slot runs only after
    // that slot returns.
    connect(this, &QVirtualCamera::cameraShouldDisconnect, this,
            &QVirtualCamera::OnCameraShouldDisconnect, Qt::QueuedConnection);

    // 13.
    ui::DebugDialog* d = debug_dialog_.get();
    connect(d, &ui::DebugDialog::resetStatistics, m, &ISessionsManager::ResetDebugInfo);
    connect(d, &ui::DebugDialog::setUpdateInterval, this, &QVirtualCamera::OnChangeUpdateInterval);
    connect(d, &ui::DebugDialog::setForce1080, this, &QVirtualCamera::OnForce1080Changed);
    connect(d, &ui::DebugDialog::enableCorvinSupport, this,
            &QVirtualCamera::OnCorvinSupportChanged);

    // 14. The monitor signals from its own thread.
    if (uninstaller_monitor_) {
        connect(uninstaller_monitor_.get(), &UninstallerMonitor::SignalUninstallerStarted, this,
                &QVirtualCamera::SlotUninstallerStarted, Qt::QueuedConnection);
        // The monitor is started only after its signal is connected, so a detection that happens
        // at once still reaches the slot.
        uninstaller_monitor_->start(QThread::InheritPriority);
    }

    // 15.
    ITrayMenu* menu = menu_.get();
    connect(menu, &ITrayMenu::orvoActionToggled, this, &QVirtualCamera::OnOrvoActionToggled);
    connect(menu, &ITrayMenu::updateActionTriggered, this, &QVirtualCamera::CheckForUpdate);
    connect(menu, &ITrayMenu::aboutActionTriggered, this, &QVirtualCamera::About);
    connect(menu, &ITrayMenu::licenseActionTriggered, this, &QVirtualCamera::Licenses);
    connect(menu, &ITrayMenu::reportActionTriggered, this, &QVirtualCamera::ReportProblem);
    connect(menu, &ITrayMenu::debugActionTriggered, this, &QVirtualCamera::ShowDbgWindow);
    connect(menu, &ITrayMenu::exitActionTriggered, this, &QVirtualCamera::OnClosing);
    connect(menu, &ITrayMenu::helpActionTriggered, this, &QVirtualCamera::Help);
    connect(menu, &ITrayMenu::autorunActionTriggered, this, &QVirtualCamera::AutoRun);

    // 16.
    hide();
}

// The timer and the tray icon go first, so no timeout or click arrives during teardown. The
// monitor's thread is joined before the sessions go, and the browsers go in reverse kind order.
// The sessions' threads end before analytics and the log, and the log registration is dropped
// before the sender, so the steps before them can still log.
QVirtualCamera::~QVirtualCamera() {
    utils::CWLogManager::Log(0, "******************************************************", 54);
    applog::Log(applog::Timed(kClass, "~QVirtualCamera", QStringLiteral("-")));
    last_used_camera_.clear();  // the setting stays as it is

    delete update_timer_;
    update_timer_ = nullptr;
    delete tray_icon_;
    tray_icon_ = nullptr;
    updater_.reset();
    uninstaller_monitor_.reset();  // joins its thread
    debug_dialog_.reset();
    for (int kind = 2; kind >= 0; --kind)
        browsers_[kind].reset();
    menu_.reset();
    video_stats_.clear();
    audio_stats_.clear();
    sync_stats_.clear();
    passwords_.reset();
    sessions_.reset();  // its threads end here
    analytics_.reset();
    log_registration_.Unregister();
    log_sender_.reset();
}

void QVirtualCamera::Start() {
    applog::Log(applog::Timed(kClass, "Start", QStringLiteral("+")));
    // started_ is set only after every step below succeeds. After that, each further update
    // answer, from the timer or from the menu, returns here at once.
    if (started_)
        return;
    try {
        applog::Log(applog::Timed(kClass, "Start", QStringLiteral("Start App...")));
        updater_quiet_ = false;
        updater_->SetQuiet(false);

        tray_icon_ = new QSystemTrayIcon(this);
        // Only a return value of 1 picks the light icon; any other value picks the dark one.
        tray_icon_path_ =
            QLatin1String(parts_.system_uses_light_theme() == 1 ? kLightIcon : kDarkIcon);
        tray_icon_->setIcon(QIcon(tray_icon_path_));
        tray_icon_->setToolTip(Title());
        tray_icon_->setVisible(true);
        connect(tray_icon_, &QSystemTrayIcon::activated, this, &QVirtualCamera::TrayIconActivated);
        if (QSystemTrayIcon::supportsMessages()) {
            // Asks for the balloon to stay up for 10000 ms.
            tray_icon_->showMessage(
                Title(), QStringLiteral("Version %1").arg(QLatin1String(program::kVersion)),
                QSystemTrayIcon::Information, 10000);
        }

        hevc_available_ = parts_.hevc_available();
        applog::Log(applog::Timed(
            kClass, "Start", QStringLiteral("hevc_available: %1").arg(hevc_available_ ? 1 : 0)));

        // In this file CloseApp is connected only here. Exit and the uninstaller slot emit it, and
        // before Start emitting it ends nothing.
        connect(this, &QVirtualCamera::CloseApp, qApp, &QCoreApplication::quit);

        for (int kind = 0; kind < 3; ++kind) {
            ICameraBrowser* b = browsers_[kind].get();
            connect(b, &ICameraBrowser::ServiceAdded, this, &QVirtualCamera::OnCameraAdded);
            connect(b, &ICameraBrowser::ServiceUpdated, this, &QVirtualCamera::OnCameraUpdated);
            // Kind 2's removals go to OnCorvinRemoved and the other kinds' removals go to
            // OnCameraRemoved. This is the same path that Stop's removal reports take.
            if (kind == 2)
                connect(b, &ICameraBrowser::ServiceRemoved, this, &QVirtualCamera::OnCorvinRemoved);
            else
                connect(b, &ICameraBrowser::ServiceRemoved, this, &QVirtualCamera::OnCameraRemoved);
        }
        browsers_[0]->Start(QLatin1String(kSingleCameraService), 0);
        browsers_[1]->Start(QLatin1String(kMulticamService), 1);
        // Kind 2 browses only when its setting is on. OnCorvinSupportChanged starts or stops it
        // later.
        if (corvin_support_)
            browsers_[2]->Start(QLatin1String(kBroadcasterService), 2);

        started_ = true;

        if (!settings::Contains(settings::kExplanationShowed)) {
            parts_.dialogs->Explanation();
            settings::Write(settings::kExplanationShowed, true);
        }
    } catch (...) {
        // Any exception in the steps above leads to one message and QCoreApplication::exit(0),
        // which makes the running exec return 0. started_ stays false.
        applog::Log(applog::Timed(kClass, "Start", QStringLiteral("Cannot start")), 2);
        parts_.dialogs->CannotStart(Title(), QStringLiteral("Cannot start"));
        QCoreApplication::exit(0);
    }
}

// Converts kbit/s to Mbit/s with one decimal. For example, 1200 gives "1.2 Mbit/s", while 80 gives
// 0.08, which is below 0.1, so the result is "0 Mbit/s".
QString QVirtualCamera::RateText(double bitrate_kbps) {
    const double rate = bitrate_kbps / 1000.0;
    const QString number = rate < 0.1 ? QStringLiteral("0") : QString::number(rate, 'f', 1);
    return number + QStringLiteral(" Mbit/s");
}

// ---- Update checks ----------------------------------------------------------

void QVirtualCamera::StartUpdateCheck(bool user_initiated) {
    // The flag is set before CheckUpdate, so an answer delivered from inside that call still finds
    // it set and clears it.
    update_check_running_ = true;
    // One connection however many checks run: a second one would run
    // OnUpdateFinished twice for every answer.
    connect(updater_.get(), &IUpdater::finished, this, &QVirtualCamera::OnUpdateFinished,
            Qt::UniqueConnection);
    updater_->CheckUpdate(user_initiated);
}

void QVirtualCamera::OnUpdateFinished(bool quit) {
    applog::Log(applog::Timed(kClass, "OnUpdateFinished", QStringLiteral("+")));
    update_check_pending_ = false;
    update_check_running_ = false;
    // A quit request ends the loop before Start, so the tray icon is not shown for that run.
    if (quit) {
        applog::Log(applog::Timed(kClass, "OnUpdateFinished", QStringLiteral("-")));
        QCoreApplication::quit();
        return;
    }
    // Re-enables the entry that the timer or the menu turned off before the check. Start then
    // returns at once once it has succeeded.
    menu_->SetUpdateEnabled(true);
    Start();
    applog::Log(applog::Timed(kClass, "OnUpdateFinished", QStringLiteral("-")));
}

void QVirtualCamera::On_CheckUpdateTimerEvent() {
    if (update_check_running_)
        applog::Log(QStringLiteral("Another update in progress"));
    // A check may offer to install and quit: never while an application reads
    // the virtual camera.
    if (sessions_->HasActiveClients())
        return;
    // Reached only when no client is reading. If no check is running a new one starts; otherwise
    // the request is only marked as pending.
    if (!update_check_running_) {
        menu_->SetUpdateEnabled(false);
        StartUpdateCheck(false);
    } else {
        update_check_pending_ = true;
    }
}

// Unlike the timer, this path tests neither a running check nor active clients. It passes true as
// user_initiated, and the entry stays grey until OnUpdateFinished.
void QVirtualCamera::CheckForUpdate() {
    menu_->SetUpdateEnabled(false);
    StartUpdateCheck(true);
}

void QVirtualCamera::OnChangeUpdateInterval(const int interval) {
    // A zero or negative interval would make the timer fire on every pass of
    // the event loop; the debug dialog never sends one, nothing else may.
    if (interval <= 0)
        return;
    // The interval is in milliseconds, as QTimer::start takes it. The new timer is connected the
    // same way as in the constructor.
    delete update_timer_;
    update_timer_ = new QTimer(this);
    connect(update_timer_, &QTimer::timeout, this, &QVirtualCamera::On_CheckUpdateTimerEvent);
    update_timer_->start(interval);
    debug_dialog_->SetUpdateInterval(interval);
    applog::Log(QStringLiteral("[%1]: Setting update interval to %2")
                    .arg(QLatin1String("OnChangeUpdateInterval"))
                    .arg(interval));
}

// ---- Menu entries and dialogs -------------------------------------------------

void QVirtualCamera::OnClosing() {
    emit CloseApp();
}

void QVirtualCamera::OnMenuABoutToShow() {}

// Context, DoubleClick and Trigger toggle the panel, and other reasons are ignored. Without a tray
// icon the panel is anchored to an empty rectangle.
void QVirtualCamera::TrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Context && reason != QSystemTrayIcon::DoubleClick &&
        reason != QSystemTrayIcon::Trigger)
        return;
    if (!menu_->IsShown())
        menu_->ShowAt(tray_icon_ ? tray_icon_->geometry() : QRect());
    else
        menu_->Hide();
}

void QVirtualCamera::About() {
    if (about_open_)
        return;
    // The flag blocks a second About while the modal dialog's nested event loop can still deliver
    // menu clicks. The update entry is restored only if no check started in the meantime.
    about_open_ = true;
    menu_->SetDialogEntriesEnabled(false);
    menu_->SetUpdateEnabled(false);
    parts_.dialogs->About(Title(),
                          QStringLiteral("Version %1").arg(QLatin1String(program::kVersion)));
    menu_->SetDialogEntriesEnabled(true);
    if (!update_check_running_)
        menu_->SetUpdateEnabled(true);
    about_open_ = false;
}

void QVirtualCamera::Licenses() {
    if (licenses_open_)
        return;
    // Same guard as About, but the update entry is left alone.
    licenses_open_ = true;
    menu_->SetDialogEntriesEnabled(false);
    parts_.dialogs->Licenses();
    menu_->SetDialogEntriesEnabled(true);
    licenses_open_ = false;
}

void QVirtualCamera::Help() {
    parts_.dialogs->OpenUrl(QLatin1String(kHelpUrl));
}

void QVirtualCamera::ShowDbgWindow() {
    debug_dialog_->show();
    debug_dialog_->raise();
}

void QVirtualCamera::ReportProblem() {
    // The last statistics texts received are written to the log before the sender opens, so the
    // report's log contains them.
    applog::Log(sync_stats_, 0);
    applog::Log(audio_stats_, 0);
    applog::Log(video_stats_, 0);
    log_sender_->Show();
}

void QVirtualCamera::AutoRun(bool) {}

void QVirtualCamera::UpdateSyncStats(const QString&, const QString& text) {
    // The session id is not looked at, so only the newest text is kept, whichever camera sent it.
    debug_dialog_->OnSyncStatistics(text);
    sync_stats_ = text;
}

void QVirtualCamera::UpdateAudioStats(const QString&, const QString& text) {
    debug_dialog_->OnAudioStatistics(text);
    audio_stats_ = text;
}

void QVirtualCamera::UpdateVideoStats(const QString&, const QString& text) {
    debug_dialog_->OnVideoStatistics(text);
    video_stats_ = text;
}

void QVirtualCamera::SlotUninstallerStarted() {
    static const char kLine[] = "QVirtualCamera::SlotUninstallerStarted, CloseApp";
    // sizeof minus one drops the terminating null from the length.
    utils::CWLogManager::Log(0, kLine, sizeof(kLine) - 1);
    emit CloseApp();
}

void QVirtualCamera::OnForce1080Changed(bool force) {
    // The setting is written first, then the member and the sessions follow, so the next run
    // starts with the same choice.
    settings::Write(settings::kForcedFullHD, force);
    forced_full_hd_ = force;
    sessions_->SetForcedFullHD(force);
}

void QVirtualCamera::OnCorvinSupportChanged(bool enable) {
    settings::Write(settings::kCorvinSupport, enable);
    corvin_support_ = enable;
    // Start returns at once if kind 2 is already browsing. Stop reports each of its cameras
    // removed, and those reports reach OnCorvinRemoved through the connection made in Start.
    if (enable)
        browsers_[2]->Start(QLatin1String(kBroadcasterService), 2);
    else
        browsers_[2]->Stop();
}

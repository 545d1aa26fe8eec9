#pragma once
// The application controller: the one object main builds. It owns the log,
// the problem-report sender, the sessions manager, the password store, the
// tray panel, the three DNS-SD browsers, the debug dialog, the uninstaller
// monitor, the updater and the analytics client; it reads and writes the
// user settings, runs the start-up update check and only then shows the tray
// icon and starts discovery. Camera selection and the session events are in
// camera_selection.cpp.
//
// Threads: everything here runs on the GUI thread. The sessions manager and
// the uninstaller monitor signal from other threads; those connections are
// queued.

#include <QDialog>
#include <QSet>
#include <QString>
#include <QSystemTrayIcon>

#include <array>
#include <functional>
#include <memory>

#include "webcam/app/controller_ports.h"
#include "webcam/base/log/logger.h"
#include "webcam/base/log/wlog_manager.h"

class QTimer;
class UninstallerMonitor;
namespace ui {
class DebugDialog;
}

class QVirtualCamera : public QDialog {
    Q_OBJECT

public:
    static constexpr int kUpdateIntervalMs = 86'400'000;  // 24 hours
    static constexpr const char* kSingleCameraService = "_cw-cameraman._tcp";
    static constexpr const char* kMulticamService = "_orvo-didevive._tcp";
    static constexpr const char* kBroadcasterService = "_tavi-cameraman._tcp";
    static constexpr const char* kLightIcon = ":/images/icon-light.png";
    static constexpr const char* kDarkIcon = ":/images/icon-dark.png";
    static constexpr const char* kHelpUrl =
        "https://support.orvo.com/hc/en-us/articles/4404028025236-Wireless-Webcam-Tutorial-";

    // The parts the controller builds, in its construction order. Each
    // factory is called once (the browser factory three times, for kinds 0,
    // 1 and 2); the program's are made by RealParts() (real_parts.h).
    struct Parts {
        std::function<std::unique_ptr<IProblemReporter>(const QString& data_folder)>
            make_log_sender;
        std::function<std::unique_ptr<ISessionsManager>()> make_sessions;
        std::function<std::unique_ptr<IPasswordStore>()> make_password_store;
        std::function<std::unique_ptr<ITrayMenu>()> make_menu;
        std::function<std::unique_ptr<ICameraBrowser>(int kind)> make_browser;
        std::function<std::unique_ptr<UninstallerMonitor>()> make_uninstaller_monitor;
        std::function<std::unique_ptr<IUpdater>(const QString& version, const QString& title,
                                                bool quiet)>
            make_updater;
        std::function<std::shared_ptr<IAnalytics>()> make_analytics;
        std::shared_ptr<IControllerDialogs> dialogs;
        // "SystemUsesLightTheme": 1 for a light panel.
        std::function<unsigned()> system_uses_light_theme;
        // QuickSync's adapter detection, else FFmpeg's HEVC decoder check.
        std::function<bool()> hevc_available;
        // The TLS library's run-time version; empty: no TLS ("SSL error").
        std::function<QString()> ssl_version;
    };

    // Builds the parts in order. With the program's real parts it throws
    // std::runtime_error when the devices cannot be validated through the
    // device service or opened, when the uninstaller event cannot be made, or
    // when no TLS library is available ("SSL error"); main shows the message.
    explicit QVirtualCamera(Parts parts);
    ~QVirtualCamera() override;

    QVirtualCamera(const QVirtualCamera&) = delete;
    QVirtualCamera& operator=(const QVirtualCamera&) = delete;

    // Runs once, when the first update check reports that nothing is being
    // installed: tray icon, HEVC availability, quit wiring, browsers,
    // explanation.
    void Start();

    // For tests and diagnostics.
    bool started() const { return started_; }
    QSystemTrayIcon* trayIcon() const { return tray_icon_; }
    QString trayIconPath() const { return tray_icon_path_; }
    bool hevcAvailable() const { return hevc_available_; }
    QString lastUsedCamera() const { return last_used_camera_; }
    bool updateCheckPending() const { return update_check_pending_; }
    bool updateCheckRunning() const { return update_check_running_; }
    QTimer* updateTimer() const { return update_timer_; }
    ui::DebugDialog* debugDialog() const { return debug_dialog_.get(); }
    bool analyticsEnabled() const { return static_cast<bool>(analytics_); }
    const QSet<QString>& wiredCameras() const { return wired_cameras_; }

    // Rate text of the panel: kbit/s to "x.x Mbit/s" ("0 Mbit/s" below 0.1).
    static QString RateText(double bitrate_kbps);

signals:
    void CloseApp();
    void cameraShouldDisconnect(const QString& device);

public slots:
    void OnClosing();
    void OnOrvoActionToggled(const QString& orvo_id, bool checked);
    void OnMenuABoutToShow();
    void TrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void CheckForUpdate();
    void About();
    void Licenses();
    void OnUpdateFinished(bool quit);
    void Help();
    void USBDeviceAdded(const QString& id);
    void USBDeviceRemoved(const QString& id);
    void ShowDbgWindow();
    void ReportProblem();
    void AutoRun(bool on);
    void UpdateSyncStats(const QString& camera, const QString& text);
    void UpdateAudioStats(const QString& camera, const QString& text);
    void UpdateVideoStats(const QString& camera, const QString& text);
    void UpdateStatistics(const QString& camera, double bitrate, const QString& resolution,
                          const QString& enc_type);
    void SlotUninstallerStarted();
    void On_CheckUpdateTimerEvent();
    void OnCameraAdded(const QString& name, const QString& custom_name);
    void OnCameraRemoved(const QString& id);
    void OnCorvinRemoved(const QString& id);
    void OnCameraUpdated(const QString& id);
    void OnCameraDisconnected(const QString& id);
    void OnCameraConnected(const QString& id);
    void OnCameraReconnecting(const QString& id);
    void OnCameraError(const QString& id, const QString& text);
    void OnCameraAuthorized(const QString& camera, int err_code, const QString& err_msg,
                            const QString& password);
    void OnCameraShouldDisconnect(const QString& id);
    void OnCameraVideoStarted(const QString& fw_version, const QString& serial_number,
                              qint64 source_type, const QString& os);
    void OnCameraVideoStopped(const QString& fw_version, const QString& serial_number,
                              qint64 source_type, const QString& os, qint64 duration);
    void OnChangeUpdateInterval(const int interval);
    void OnForce1080Changed(bool force);
    void OnCorvinSupportChanged(bool enable);

private:
    // Update checks.
    void StartUpdateCheck(bool user_initiated);

    // Camera selection (camera_selection.cpp).
    std::optional<CameraRecord> FindCamera(const QString& id) const;
    void ConnectSingleCamera(const CameraRecord& record, bool checked, bool wired);
    void ConnectHubOrBroadcaster(const CameraRecord& record);
    void RefreshEntry(const QString& id);
    void RefreshAllEntries();
    void CameraGone(const QString& id);
    bool PasswordDialog(QString* password);
    void WriteLastUsedCamera(const QString& id);

    Parts parts_;
    // Construction order is the order of these members.
    QSystemTrayIcon* tray_icon_ = nullptr;  // child, created in Start
    QString tray_icon_path_;
    std::unique_ptr<IUpdater> updater_;
    bool started_ = false;
    bool updater_quiet_ = true;
    bool about_open_ = false;
    bool licenses_open_ = false;
    QString data_folder_;
    webcam_log::CLogger logger_;
    std::unique_ptr<IProblemReporter> log_sender_;
    utils::CWLogManager::Registration log_registration_;
    std::shared_ptr<IAnalytics> analytics_;
    std::unique_ptr<ISessionsManager> sessions_;
    std::unique_ptr<IPasswordStore> passwords_;
    QString sync_stats_;
    QString audio_stats_;
    QString video_stats_;
    std::unique_ptr<ITrayMenu> menu_;
    std::array<std::unique_ptr<ICameraBrowser>, 3> browsers_;
    bool hevc_available_ = false;
    bool forced_full_hd_ = false;
    bool corvin_support_ = false;
    std::shared_ptr<ui::DebugDialog> debug_dialog_;
    std::unique_ptr<UninstallerMonitor> uninstaller_monitor_;
    QString last_used_camera_;
    bool update_check_pending_ = false;
    bool update_check_running_ = false;
    // Filled only by USBDeviceAdded; nothing detects wired cameras yet.
    QSet<QString> wired_cameras_;
    QTimer* update_timer_ = nullptr;  // child, replaced on each interval change
};

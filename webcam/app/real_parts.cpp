/*
 * Wraps each concrete component in a small adapter class that implements one of the controller's
 * interfaces. Most adapters forward calls one to one and relay the component's signals to the
 * interface signals of the same name. RealParts fills a QVirtualCamera::Parts with factory lambdas
 * for these adapters, plus the shared dialogs object and the theme, HEVC and SSL probes, so the
 * controller creates and owns each part when it needs it. ToCameraRecord turns a discovered
 * service's data into the flat record that the controller reads.
 */
#include "webcam/app/real_parts.h"

#include <QDesktopServices>
#include <QSslSocket>
#include <QUrl>

#include <stdexcept>

#include "webcam/app/message_box.h"
#include "webcam/base/log/app_log.h"
#include "webcam/base/program_identity.h"
#include "webcam/bonjour/bonjour_browser.h"
#include "webcam/cameraman/camera_types.h"
#include "webcam/cameraman/password_storage.h"
#include "webcam/decoders/quicksync_detect.h"
#include "webcam/decoders/video_decoder_ffmpeg.h"
#include "webcam/devices/uninstaller_monitor.h"
#include "webcam/report/log_sender.h"
#include "webcam/report/mixpanel.h"
#include "webcam/sessions/sessions_manager.h"
#include "webcam/ui/dialogs.h"
#include "webcam/ui/main_menu.h"
#include "webcam/ui/menu_item.h"
#include "webcam/ui/message_window.h"
#include "webcam/ui/theme.h"
#include "webcam/update/updater.h"
#include "webcam/update/waiting_dialog.h"

namespace {

// ---- Sessions manager ---------------------------------------------------------

class SessionsManagerPart : public ISessionsManager {
public:
    // The adapter owns the manager for its whole life. Each connection has this adapter as its
    // context, so the relayed events stop when the adapter is destroyed, together with the
    // manager.
    SessionsManagerPart() : manager_(std::make_unique<QStreamSessionsManager>()) {
        QStreamSessionsManager* m = manager_.get();
        // Signal to signal: the controller picks the connection types.
        connect(m, &QStreamSessionsManager::sessionConnected, this,
                &ISessionsManager::sessionConnected);
        connect(m, &QStreamSessionsManager::sessionDisconnected, this,
                &ISessionsManager::sessionDisconnected);
        connect(m, &QStreamSessionsManager::sessionReconnecting, this,
                &ISessionsManager::sessionReconnecting);
        connect(m, &QStreamSessionsManager::sessionError, this, &ISessionsManager::sessionError);
        connect(m, &QStreamSessionsManager::sessionAuthorized, this,
                &ISessionsManager::sessionAuthorized);
        connect(m, &QStreamSessionsManager::sessionSyncStats, this,
                &ISessionsManager::sessionSyncStats);
        connect(m, &QStreamSessionsManager::sessionAudioStats, this,
                &ISessionsManager::sessionAudioStats);
        connect(m, &QStreamSessionsManager::sessionVideoStats, this,
                &ISessionsManager::sessionVideoStats);
        connect(m, &QStreamSessionsManager::sessionUserStats, this,
                &ISessionsManager::sessionUserStats);
        connect(m, &QStreamSessionsManager::sessionShouldDisconnect, this,
                &ISessionsManager::sessionShouldDisconnect);
        connect(m, &QStreamSessionsManager::sessionVideoStarted, this,
                &ISessionsManager::sessionVideoStarted);
        connect(m, &QStreamSessionsManager::sessionVideoStopped, this,
                &ISessionsManager::sessionVideoStopped);
    }

    void AddDevice(const QString& id, const QString& name, const QHostAddress& ip, quint16 port,
                   const QHostAddress& local_ip, int source_type, const QString& os,
                   const QString& password, bool disconnect_all, bool hevc, int kind) override {
        manager_->AddDevice(id, name, ip, port, local_ip, source_type, os, password, disconnect_all,
                            hevc, kind);
    }
    void RemoveDevice(const QString& id) override { manager_->RemoveDevice(id); }
    void AuthorizeDevice(const QString& id, const QString& password) override {
        manager_->AuthorizeDevice(id, password);
    }
    QString CurrentDeviceId() override { return manager_->CurrentDeviceId(); }
    bool HasActiveClients() const override { return manager_->HasActiveClients(); }
    void ResumeIdleAnimation(const QString& id) override { manager_->ResumeIdleAnimation(id); }
    void SetForcedFullHD(bool forced) override { manager_->SetForcedFullHD(forced); }
    void ResetDebugInfo() override { manager_->ResetDebugInfo(); }

private:
    std::unique_ptr<QStreamSessionsManager> manager_;
};

// ---- Tray panel ------------------------------------------------------------------

class TrayMenuPart : public ITrayMenu {
public:
    // Owns the panel widget and relays its eight menu signals unchanged, with this adapter as the
    // receiver context.
    TrayMenuPart() : menu_(std::make_unique<ui::QMainMenu>()) {
        ui::QMainMenu* m = menu_.get();
        connect(m, &ui::QMainMenu::orvoActionToggled, this, &ITrayMenu::orvoActionToggled);
        connect(m, &ui::QMainMenu::updateActionTriggered, this, &ITrayMenu::updateActionTriggered);
        connect(m, &ui::QMainMenu::aboutActionTriggered, this, &ITrayMenu::aboutActionTriggered);
        connect(m, &ui::QMainMenu::licenseActionTriggered, this,
                &ITrayMenu::licenseActionTriggered);
        connect(m, &ui::QMainMenu::reportActionTriggered, this, &ITrayMenu::reportActionTriggered);
        connect(m, &ui::QMainMenu::debugActionTriggered, this, &ITrayMenu::debugActionTriggered);
        connect(m, &ui::QMainMenu::exitActionTriggered, this, &ITrayMenu::exitActionTriggered);
        connect(m, &ui::QMainMenu::helpActionTriggered, this, &ITrayMenu::helpActionTriggered);
    }

    void SelectCamera(const QString& id) override { menu_->SelectCamera(id); }
    void SetTicked(const QString& id, bool ticked) override { menu_->SetTicked(id, ticked); }
    void SetStateText(const QString& id, const QString& text) override {
        menu_->SetStateText(id, text);
    }
    void UpdateCamera(const QString& id, const QString& name, const QString& state, int battery,
                      bool locked, bool disabled) override {
        // A new row is added enabled and then greyed like an existing one, so
        // a busy camera's row looks and behaves the same however it appeared.
        if (!menu_->cameraItem(id))
            menu_->AddCamera(id, name, state, battery, locked, false);
        // Both new and existing rows get the real disabled flag here.
        menu_->UpdateCamera(id, name, state, battery, locked, disabled);
    }
    void RemoveCamera(const QString& id) override { menu_->RemoveCamera(id); }
    QStringList CameraIds() const override { return menu_->CameraIds(); }
    // Emits the same toggled signal the panel would, with the checked flag set, so the controller
    // handles it exactly like a user's tick.
    void Trigger(const QString& id) override { emit orvoActionToggled(id, true); }
    void SetUpdateEnabled(bool enabled) override { SetEnabled("Check for updates...", enabled); }
    void SetDialogEntriesEnabled(bool enabled) override {
        for (const char* text : {"Help", "About", "Open Source licenses", "Report problem"})
            SetEnabled(text, enabled);
    }
    // The anchor is set before show so that the panel is placed against the tray icon's rectangle.
    // raise and activateWindow then bring it to the front and give it focus.
    void ShowAt(const QRect& tray_icon) override {
        menu_->setAnchor(tray_icon);
        menu_->show();
        menu_->raise();
        menu_->activateWindow();
    }
    void Hide() override { menu_->hide(); }
    bool IsShown() const override { return menu_->isVisible(); }

private:
    // Fixed entries are found by their visible label. A text with no matching entry changes
    // nothing, so the strings passed in must stay equal to the panel's labels.
    void SetEnabled(const char* text, bool enabled) {
        if (ui::MenuItem* item = menu_->fixedItem(QLatin1String(text)))
            item->setEnabled(enabled);
    }

    std::unique_ptr<ui::QMainMenu> menu_;
};

// ---- Updates, analytics, problem reports --------------------------------------

class UpdaterPart : public IUpdater {
public:
    // The updater is held by value and made with the default manifest URL. Its finished signal is
    // relayed to the interface, and the controller connects to that relay.
    UpdaterPart(const QString& version, bool quiet)
        : updater_(QUpdater::DefaultManifestUrl(), version, quiet) {
        connect(&updater_, &QUpdater::finished, this, &IUpdater::finished);
    }
    void CheckUpdate(bool interactive) override { updater_.CheckUpdate(interactive); }
    void SetQuiet(bool quiet) override { updater_.setQuiet(quiet); }

private:
    QUpdater updater_;
};

// Forwards session start and stop events to the analytics client. The client is a member, so
// making this adapter is what sends the open event. The controller therefore calls this factory
// only after the user has consented.
class AnalyticsPart : public IAnalytics {
public:
    void SessionStarted(const QString& firmware, const QString& serial, int camera_type,
                        const QString& os) override {
        mixpanel_.SessionStarted(firmware, serial, camera_type, os);
    }
    void SessionStopped(qint64 duration_s, const QString& firmware, const QString& serial,
                        int camera_type, const QString& os) override {
        mixpanel_.SessionStopped(duration_s, firmware, serial, camera_type, os);
    }

private:
    QMixpanel mixpanel_;  // sends the open event when made
};

class ProblemReporterPart : public IProblemReporter {
public:
    // The sender is given the data folder and the log file name webcam.log.
    explicit ProblemReporterPart(const QString& data_folder)
        : sender_(data_folder, QStringLiteral("webcam.log")) {}
    void Show() override { sender_.Show(); }

private:
    QLogSender sender_;
};

// ---- Password store and discovery ------------------------------------------------

class PasswordStorePart : public IPasswordStore {
public:
    // The storage is built with the program's data folder name, and each lookup and save is passed
    // through by camera id.
    PasswordStorePart() : storage_(QLatin1String(program::kDataFolderName)) {}
    QString GetPassword(const QString& id) override { return storage_.GetPassword(id); }
    void SavePassword(const QString& id, const QString& password) override {
        storage_.SavePassword(id, password);
    }

private:
    cameraman::QPasswordStorage storage_;
};

// What the controller reads of a record, with the record's own tests.
CameraRecord ToCameraRecord(const QString& id, const bonjour::QCameraServiceData& data) {
    // The fields that every service kind has are copied first. camera_type, os and the two update
    // flags keep CameraRecord's defaults unless one of the subtypes below sets them.
    CameraRecord r;
    r.kind = data.kind();
    r.id = id;
    r.display_name = data.displayName();
    r.address = data.cameraAddress();
    r.port = data.port();
    r.local_address = data.localAddress();
    r.activity_state = data.activityFlags();
    r.busy = data.isStreamingActive();
    r.status_text = data.activityText();
    r.busy_question = data.busyMessage();
    r.battery = data.battery();
    r.password_protected = data.isPasswordProtected();
    r.hevc = data.isHevcCapable();
    // The concrete service type is found with dynamic_cast. A service that is neither subtype
    // yields a record with only the shared fields.
    if (const auto* orvo = dynamic_cast<const bonjour::QOrvoServiceData*>(&data)) {
        r.camera_type = cameraman::CameraTypeFromSerial(orvo->serialNumber());
        // A camera speaking an older webcam protocol needs new firmware; one
        // speaking a newer protocol needs a newer application.
        r.firmware_update_required = orvo->isProtocolTooOld();
        r.app_update_required = orvo->isProtocolTooNew();
    } else if (const auto* hub = dynamic_cast<const bonjour::QHubServiceData*>(&data)) {
        // For a hub service, kind 1 picks the first camera type constant and any other kind picks
        // the second.
        r.camera_type = data.kind() == 1 ? cameraman::kCameraDidevive : cameraman::kCameraCorvin;
        r.os = hub->operatingSystem();
    }
    return r;
}

class BonjourBrowserPart : public ICameraBrowser {
public:
    // Later calls return at once once a browser exists, even when they pass another service type
    // or kind. A stopped adapter can be started again.
    void Start(const QString& service_type, int kind) override {
        if (browser_)
            return;
        browser_ = std::make_unique<bonjour::QBonjourBrowser>();
        bonjour::QBonjourBrowser* b = browser_.get();
        connect(b, &bonjour::QBonjourBrowser::ServiceAdded, this, &ICameraBrowser::ServiceAdded);
        connect(b, &bonjour::QBonjourBrowser::ServiceUpdated, this,
                &ICameraBrowser::ServiceUpdated);
        connect(b, &bonjour::QBonjourBrowser::ServiceRemoved, this,
                &ICameraBrowser::ServiceRemoved);
        // A refusal is logged by the browser, which browses again when the
        // mDNS daemon comes back.
        b->browse(service_type, kind);
    }

    // The browser goes; every camera it listed is reported removed, so the
    // panel does not keep rows nobody follows any more.
    void Stop() override {
        if (!browser_)
            return;
        // The names are read before the browser is destroyed, and the removals are emitted only
        // after the reset. A listener that calls Find while handling one of them therefore gets
        // nullopt.
        const QStringList names = browser_->services().keys();
        browser_.reset();
        for (const QString& name : names)
            emit ServiceRemoved(name);
    }

    // Looks up the map key first and then falls back to a linear scan that compares each service's
    // identifier(), so a camera can be found by either one. The record carries the id that was
    // asked for, not the map key. Null entries are skipped in both passes.
    std::optional<CameraRecord> Find(const QString& id) const override {
        if (!browser_)
            return std::nullopt;
        const QMap<QString, QCameraService> services = browser_->services();
        auto it = services.find(id);
        if (it != services.end() && it.value())
            return ToCameraRecord(id, *it.value());
        for (auto s = services.begin(); s != services.end(); ++s) {
            if (s.value() && s.value()->identifier() == id)
                return ToCameraRecord(id, *s.value());
        }
        return std::nullopt;
    }

private:
    std::unique_ptr<bonjour::QBonjourBrowser> browser_;
};

// ---- Dialogs ---------------------------------------------------------------------

const char kExplanation[] =
    "Orvo Wireless Webcam lives in the system tray. Click its icon, tick your Orvo camera, "
    "then choose the Orvo camera and microphone in your video call application.";

// Each method runs its dialog modally and returns only after it closes. The controller relies on
// this to re-enable the panel's entries right after About and Licenses return.
class DialogsPart : public IControllerDialogs {
public:
    void ErrorBox(const QString& title, const QString& message) override {
        msgbox::MakeErrorBox(title, message)->exec();
    }
    void WarningBox(const QString& title, const QString& message) override {
        msgbox::MakeWarningBox(title, message)->exec();
    }
    bool QuestionBox(const QString& title, const QString& message) override {
        return msgbox::Ask(title, message);
    }
    // On cancel, false is returned and *password is left untouched. Only an accepted dialog writes
    // it.
    bool AskPassword(const QString& title, QString* password) override {
        ui::QSetPasswordDialog dialog(title);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        *password = dialog.password();
        return true;
    }
    void About(const QString& title, const QString& version_text) override {
        ui::AboutDialog dialog;
        dialog.setWindowTitle(title);
        dialog.setVersionText(version_text);
        dialog.exec();
    }
    void Licenses() override {
        ui::QVirtualCamLicenseWnd window;
        window.exec();
    }
    void Explanation() override {
        // The controller shows this only while the kExplanationShowed setting is missing, and it
        // writes that setting afterwards.
        ui::QImageBox box{QString::fromLatin1(kExplanation)};
        box.exec();
    }
    void CannotStart(const QString& title, const QString& text) override {
        // A message window with no parent, one Ok button and the error style.
        ui::QCWMessageWindow window(nullptr, title, text, {QStringLiteral("Ok")},
                                    ui::QCWMessageWindow::kError);
        window.exec();
    }
    void OpenUrl(const QString& url) override { QDesktopServices::openUrl(QUrl(url)); }
};

// Hardware decoding is tried first: a successful query that reports at least one adapter makes
// HEVC available. A failing query, or one that reports zero adapters, leaves the answer to the
// FFmpeg decoder test.
bool HevcAvailable() {
    mfxU32 adapters = 0;
    if (quicksync::QueryAdaptersNumber(&adapters) == MFX_ERR_NONE && adapters > 0)
        return true;
    return VideoDecoderFFmpeg::IsHevcDecoderAvailable();
}

}  // namespace

// The factories run only when the controller calls them. Only the dialogs object is created here,
// and it is shared by everything that uses parts.dialogs.
QVirtualCamera::Parts RealParts() {
    QVirtualCamera::Parts parts;
    parts.make_log_sender = [](const QString& folder) {
        return std::make_unique<ProblemReporterPart>(folder);
    };
    parts.make_sessions = [] { return std::make_unique<SessionsManagerPart>(); };
    parts.make_password_store = [] { return std::make_unique<PasswordStorePart>(); };
    parts.make_menu = [] { return std::make_unique<TrayMenuPart>(); };
    // One adapter type serves all three kinds. The kind reaches the browser later, through Start,
    // not through this factory.
    parts.make_browser = [](int) { return std::make_unique<BonjourBrowserPart>(); };
    parts.make_uninstaller_monitor = [] { return std::make_unique<UninstallerMonitor>(); };
    parts.make_updater = [](const QString& version, const QString&, bool quiet) {
        return std::make_unique<UpdaterPart>(version, quiet);
    };
    parts.make_analytics = [] { return std::make_shared<AnalyticsPart>(); };
    parts.dialogs = std::make_shared<DialogsPart>();
    parts.system_uses_light_theme = [] { return ui::SystemUsesLightTheme(); };
    parts.hevc_available = HevcAvailable;
    parts.ssl_version = [] { return QSslSocket::sslLibraryVersionString(); };
    return parts;
}

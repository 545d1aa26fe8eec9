#pragma once
// What the application controller needs of the parts it owns, as narrow
// interfaces. The program plugs in the real classes (real_parts.h); the
// controller's tests plug in small fakes, so every decision of camera
// selection and start-up can be checked without a network, a device service
// or a keyring.

#include <QHostAddress>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// What the controller reads of one discovered camera: a copy of the camera
// service record's fields and of the answers of its tests (status text, busy
// test, busy-mode question), taken when the record is looked up.
struct CameraRecord {
    int kind = 0;  // 0 single camera, 1 multicam hub, 2 broadcaster device
    QString id;
    QString display_name;
    QHostAddress address;
    quint16 port = 0;
    QHostAddress local_address;
    int camera_type = 0;          // 0-5, as the serial number gives it
    uint32_t activity_state = 0;  // bit 0 set: the camera may be taken over without asking
    bool busy = false;
    QString status_text;
    QString busy_question;
    int battery = 100;
    bool password_protected = false;
    bool firmware_update_required = false;
    bool app_update_required = false;
    bool hevc = false;
    QString os;
};

// One DNS-SD browser of one camera kind. Its signals come on the GUI thread.
class ICameraBrowser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts browsing `service_type`; records it finds are of `kind`.
    virtual void Start(const QString& service_type, int kind) = 0;
    virtual void Stop() = 0;
    virtual std::optional<CameraRecord> Find(const QString& id) const = 0;

signals:
    void ServiceAdded(const QString& name, const QString& display_name);
    void ServiceUpdated(const QString& name);
    void ServiceRemoved(const QString& name);
};

// The sessions manager as the controller uses it. Its signals may be emitted
// on any thread; the controller chooses the connection types.
class ISessionsManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void AddDevice(const QString& id, const QString& name, const QHostAddress& ip,
                           quint16 port, const QHostAddress& local_ip, int source_type,
                           const QString& os, const QString& password, bool disconnect_all,
                           bool hevc, int kind) = 0;
    virtual void RemoveDevice(const QString& id) = 0;
    virtual void AuthorizeDevice(const QString& id, const QString& password) = 0;
    virtual QString CurrentDeviceId() = 0;
    virtual bool HasActiveClients() const = 0;
    virtual void ResumeIdleAnimation(const QString& id) = 0;
    virtual void SetForcedFullHD(bool forced) = 0;

public slots:
    virtual void ResetDebugInfo() = 0;

signals:
    void sessionConnected(const QString& name);
    void sessionDisconnected(const QString& name);
    void sessionReconnecting(const QString& name);
    void sessionError(const QString& name, const QString& err);
    void sessionAuthorized(const QString& id, int err_code, const QString& err_msg,
                           const QString& pwd);
    void sessionSyncStats(const QString& name, const QString& dbg);
    void sessionAudioStats(const QString& name, const QString& dbg);
    void sessionVideoStats(const QString& name, const QString& dbg);
    void sessionUserStats(const QString& name, double bitrate, const QString& resolution,
                          const QString& enc_type);
    void sessionShouldDisconnect(const QString& id);
    void sessionVideoStarted(const QString& fw_version, const QString& serial_number,
                             qint64 source_type, const QString& os);
    void sessionVideoStopped(const QString& fw_version, const QString& serial_number,
                             qint64 source_type, const QString& os, qint64 duration);
};

// Camera passwords by camera id. An empty result means none is stored (or the
// store could not be read, which the store logs).
class IPasswordStore {
public:
    virtual ~IPasswordStore() = default;
    virtual QString GetPassword(const QString& id) = 0;
    virtual void SavePassword(const QString& id, const QString& password) = 0;
};

// The tray panel.
class ITrayMenu : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Only this camera's entry stays enabled; an empty id disables them all.
    virtual void SelectCamera(const QString& id) = 0;
    virtual void SetTicked(const QString& id, bool ticked) = 0;
    virtual void SetStateText(const QString& id, const QString& text) = 0;
    // Updates the entry, adding it when missing.
    virtual void UpdateCamera(const QString& id, const QString& name, const QString& state,
                              int battery, bool locked, bool disabled) = 0;
    virtual void RemoveCamera(const QString& id) = 0;
    virtual QStringList CameraIds() const = 0;
    // As if the user ticked the entry: emits orvoActionToggled(id, true).
    virtual void Trigger(const QString& id) = 0;
    virtual void SetUpdateEnabled(bool enabled) = 0;
    // About, licences and the other entries that open a dialog.
    virtual void SetDialogEntriesEnabled(bool enabled) = 0;
    // The panel opens beside the tray icon, whose geometry is given.
    virtual void ShowAt(const QRect& tray_icon) = 0;
    virtual void Hide() = 0;
    virtual bool IsShown() const = 0;

signals:
    void orvoActionToggled(const QString& id, bool checked);
    void updateActionTriggered();
    void aboutActionTriggered();
    void licenseActionTriggered();
    void reportActionTriggered();
    void debugActionTriggered();
    void exitActionTriggered();
    void helpActionTriggered();
    void autorunActionTriggered(bool on);
};

class IUpdater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void CheckUpdate(bool interactive) = 0;
    // A quiet updater shows no network-error message.
    virtual void SetQuiet(bool quiet) = 0;

signals:
    // true: the program is to close (installer started, or forced update refused).
    void finished(bool close);
};

class IAnalytics {
public:
    virtual ~IAnalytics() = default;
    virtual void SessionStarted(const QString& firmware, const QString& serial, int camera_type,
                                const QString& os) = 0;
    virtual void SessionStopped(qint64 duration_s, const QString& firmware, const QString& serial,
                                int camera_type, const QString& os) = 0;
};

class IProblemReporter {
public:
    virtual ~IProblemReporter() = default;
    virtual void Show() = 0;
};

// Everything modal the controller shows. Each call returns when the user
// has answered.
class IControllerDialogs {
public:
    virtual ~IControllerDialogs() = default;
    // Critical icon, "Ok".
    virtual void ErrorBox(const QString& title, const QString& message) = 0;
    // Warning icon, "Ok".
    virtual void WarningBox(const QString& title, const QString& message) = 0;
    // "Cancel" and "Ok"; true only for "Ok".
    virtual bool QuestionBox(const QString& title, const QString& message) = 0;
    // The password prompt; true and the text when accepted. May throw when
    // the dialog cannot be built (the controller logs it and answers no).
    virtual bool AskPassword(const QString& title, QString* password) = 0;
    virtual void About(const QString& title, const QString& version_text) = 0;
    virtual void Licenses() = 0;
    // The explanation shown once after installation.
    virtual void Explanation() = 0;
    // The message window of a start that failed ("Cannot start").
    virtual void CannotStart(const QString& title, const QString& text) = 0;
    virtual void OpenUrl(const QString& url) = 0;
};

#pragma once
// Checks the update manifest, offers a newer version, downloads its installer
// into a private folder under the temporary location with a progress window,
// checks it and starts it. All network work runs on the GUI thread's event
// loop; nothing here waits for the network.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVersionNumber>

#include <functional>

#include "webcam/update/update_dialog.h"
#include "webcam/update/waiting_dialog.h"

class QFileDownloader;

// The entry of this build's platform in the manifest.
struct UpdateManifest {
    QString version_text;
    QString min_required_text;
    QString url_text;
    QString sha256_text;  // empty when the manifest carries none
    QVersionNumber latest;
    QVersionNumber min_required;
};

// The member of "platform" this build reads.
inline constexpr char kManifestPlatform[] = "linux";

// Reads protocol -> (last member by name) -> "platform" -> platform_name.
// Anything missing or of the wrong type leaves the values empty.
UpdateManifest ParseUpdateManifest(const QByteArray& body,
                                   const QString& platform_name = QLatin1String(kManifestPlatform));

enum class UpdateAction {
    kUpToDate,  // nothing newer
    kNothing,   // newer, but the user skipped it and did not ask
    kForced,    // the installed version is below the minimum required
    kOffer,     // newer: ask
};

UpdateAction DecideUpdate(const QVersionNumber& installed, const UpdateManifest& manifest,
                          const QVersionNumber& skipped, bool interactive);

// The installer's file name from its URL, or empty when it cannot be used
// safely as a file name in the download folder ("", ".", "..", "/" or "\"
// after decoding, a leading dot, NUL, more than 255 bytes).
QString InstallerFileName(const QUrl& url);

class QUpdater : public QObject {
    Q_OBJECT

public:
    // Inactivity time-out of both downloads, and the longest time the small
    // manifest may take as a whole (a server trickling bytes would otherwise
    // hold the check, and every later one, forever).
    static constexpr int kInactivityTimeoutMs = 15000;
    static constexpr int kManifestTotalTimeoutMs = 60000;
    static constexpr qint64 kMaxManifestBytes = 1 << 20;

    // A dialog the updater needs answered: returns the user state of the
    // clicked button, or 0 when the dialog was closed.
    struct Prompt {
        QString title;
        QString heading;
        QString text;
        QStringList buttons;
        QUpdateDialog::Icon icon = QUpdateDialog::kIconInfo;
    };
    using PromptFunction = std::function<int(const Prompt&)>;

    QUpdater(const QUrl& manifest_url, const QString& installed_version, bool quiet,
             QObject* parent = nullptr);
    ~QUpdater() override;

    // ORVO_UPDATE_MANIFEST_URL when set, else the content server's webcam.json.
    static QUrl DefaultManifestUrl();

    void CheckUpdate(bool interactive);
    bool isBusy() const { return busy_; }
    void setQuiet(bool quiet) { quiet_ = quiet; }

    // Test seams: how dialogs are answered (default: a modal QUpdateDialog),
    // and shorter time-outs.
    void setPrompt(PromptFunction prompt) { prompt_ = std::move(prompt); }
    void setTimeouts(int inactivity_ms, int manifest_total_ms);

    // The progress window while an update download runs, else null.
    QWaitingDialog* progressWindow() const { return progress_; }
    // Where the installer is (being) downloaded; empty before a download.
    QString destination() const { return destination_; }

signals:
    // true: the program is to close (an installer was started, or a forced
    // update was refused); false: nothing more happens.
    void finished(bool close);

private slots:
    void onJsonDownloaded(const QByteArray& body);
    void onJsonDownloadError(const QString& text);
    void onUpdateDownloaded();
    void onUpdateDownloadError(const QString& text);
    void OnAbortDownloading();
    void OnInstallStart();

private:
    void StartUpdateDownload(const QString& url_text);
    int Ask(const Prompt& prompt);
    void ShowForcedError();
    void CloseProgressWindow();
    void RemoveDownload();
    void Finish(bool close);

    QFileDownloader* downloader_ = nullptr;  // child
    QUrl manifest_url_;
    QVersionNumber installed_;
    UpdateManifest manifest_;
    QString download_dir_;
    QString destination_;
    bool interactive_ = false;
    bool force_ = false;
    bool quiet_ = false;
    bool busy_ = false;
    int inactivity_ms_ = kInactivityTimeoutMs;
    int manifest_total_ms_ = kManifestTotalTimeoutMs;
    QPointer<QWaitingDialog> progress_;
    PromptFunction prompt_;
};

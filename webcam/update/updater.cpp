/*
 * Runs one update check from manifest download to installer start, chaining the steps through
 * downloader signals on the GUI thread. CheckUpdate connects the downloader to the manifest slots
 * and starts it. onJsonDownloaded parses the manifest, decides with DecideUpdate and asks the
 * user; StartUpdateDownload then reconnects the same downloader to the installer slots and shows
 * the progress window. Each slot disconnects the downloader from this before acting, so one
 * phase's connections never fire in the next. Every path ends in Finish, which clears busy_ and
 * emits finished, with true only when the program is to close.
 */
#include "webcam/update/updater.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "platform/installer_start.h"
#include "webcam/base/log/app_log.h"
#include "webcam/base/program_identity.h"
#include "webcam/update/file_downloader.h"
#include "webcam/update/waiting_dialog.h"

namespace {

constexpr char kSkippedVersionKey[] = "SkippedVersion";
constexpr char kForcedErrorText[] = "Please update upp before using";
constexpr char kDefaultManifestUrl[] = "https://downloads.orvo.com/webcam/webcam.json";

// Every log line of this class goes through the timed format under the class name, with op naming
// the step.
QString Line(const char* op, const QString& message) {
    return applog::Timed("QUpdater", op, message);
}

// Settings in the platform's native per-user store; the only key this file reads or writes is the
// skipped version.
QSettings UserSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("OrvoInc"),
                     QStringLiteral("OrvoWirelessWebcam"));
}

QString Title() {
    return QString::fromUtf8(program::kTitle);
}

bool IsSha256Hex(const QString& text) {
    // True for exactly 64 characters, each a digit or a letter a to f in either case; a manifest
    // checksum failing this is treated as a mismatch.
    if (text.size() != 64)
        return false;
    for (QChar c : text) {
        if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
            !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return false;
    }
    return true;
}

}  // namespace

UpdateManifest ParseUpdateManifest(const QByteArray& body, const QString& platform_name) {
    UpdateManifest m;
    // Invalid JSON gives an empty object here, so every lookup below finds nothing and the result
    // keeps empty strings and empty versions.
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    const QJsonValue protocol = root.value(QLatin1String("protocol"));
    if (!protocol.isObject())
        return m;
    const QJsonObject generations = protocol.toObject();
    // QJsonObject keys come sorted by string, so last is the greatest name: of "1" and "2", the
    // entry under "2" is read.
    const QStringList keys = generations.keys();  // ascending
    if (keys.isEmpty())
        return m;
    const QJsonObject entry = generations.value(keys.last())
                                  .toObject()
                                  .value(QLatin1String("platform"))
                                  .toObject()
                                  .value(platform_name)
                                  .toObject();
    m.version_text = entry.value(QLatin1String("version")).toString();
    m.min_required_text = entry.value(QLatin1String("min_required_version")).toString();
    m.url_text = entry.value(QLatin1String("url")).toString();
    m.sha256_text = entry.value(QLatin1String("sha256")).toString();
    m.latest = QVersionNumber::fromString(m.version_text);
    m.min_required = QVersionNumber::fromString(m.min_required_text);
    return m;
}

UpdateAction DecideUpdate(const QVersionNumber& installed, const UpdateManifest& manifest,
                          const QVersionNumber& skipped, bool interactive) {
    // Example: installed 1.2.0, latest 1.3.0 and min_required 1.2.5 give kForced; with
    // min_required 1.1 they give kOffer. An empty latest never exceeds a non-empty installed
    // version, so a failed manifest reads as up to date.
    const bool newer = QVersionNumber::compare(manifest.latest, installed) > 0;
    if (!newer)
        return UpdateAction::kUpToDate;
    // The skip is checked before the minimum, and only an automatic check honours it; an
    // interactive check still offers or forces the skipped version.
    if (manifest.latest == skipped && !interactive)
        return UpdateAction::kNothing;
    if (QVersionNumber::compare(manifest.min_required, installed) > 0)
        return UpdateAction::kForced;
    return UpdateAction::kOffer;
}

QString InstallerFileName(const QUrl& url) {
    // An encoded separator or NUL would make the decoded name differ from
    // the last path segment the server saw: refuse rather than guess.
    const QString encoded = url.fileName(QUrl::FullyEncoded);
    // Example: a last segment "a%2Fb.exe" contains %2F and is refused before any decoding.
    for (const char* bad : {"%2F", "%5C", "%00"}) {
        if (encoded.contains(QLatin1String(bad), Qt::CaseInsensitive))
            return QString();
    }
    const QString name = url.fileName(QUrl::FullyDecoded);
    // The name is joined straight onto the download folder, so anything that could leave or hide
    // it, or exceed a 255-byte name, is rejected.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/')) ||
        name.contains(QLatin1Char('\\')) || name.contains(QChar(0)) || name.toUtf8().size() > 255)
        return QString();
    return name;
}

QUpdater::QUpdater(const QUrl& manifest_url, const QString& installed_version, bool quiet,
                   QObject* parent)
    : QObject(parent),
      downloader_(new QFileDownloader(this)),
      manifest_url_(manifest_url),
      installed_(QVersionNumber::fromString(installed_version)),
      quiet_(quiet) {}

QUpdater::~QUpdater() {
    // Disconnected first so nothing from the downloader reaches a half-destroyed updater while it
    // aborts.
    downloader_->disconnect(this);
    downloader_->abort();
    // Not deleteLater: there may be no event loop left to run it.
    if (progress_) {
        progress_->disconnect(this);
        delete progress_;
    }
}

QUrl QUpdater::DefaultManifestUrl() {
    // A non-empty variable replaces the built-in address; an empty one counts as unset.
    const QByteArray env = qgetenv("ORVO_UPDATE_MANIFEST_URL");
    return QUrl(env.isEmpty() ? QString::fromLatin1(kDefaultManifestUrl) : QString::fromUtf8(env));
}

void QUpdater::setTimeouts(int inactivity_ms, int manifest_total_ms) {
    inactivity_ms_ = inactivity_ms;
    manifest_total_ms_ = manifest_total_ms;
}

void QUpdater::CheckUpdate(bool interactive) {
    // busy_ stays set until Finish, so a second check while one runs is logged and dropped instead
    // of connecting the slots twice.
    if (busy_) {
        applog::Log(Line("CheckUpdate", QStringLiteral("another update in progress")), 1);
        return;
    }
    busy_ = true;
    interactive_ = interactive;
    force_ = false;
    connect(downloader_, qOverload<const QByteArray&>(&QFileDownloader::finished), this,
            &QUpdater::onJsonDownloaded);
    connect(downloader_, &QFileDownloader::error, this, &QUpdater::onJsonDownloadError);
    // The manifest gets a size cap and a whole-download bound on top of the inactivity time-out;
    // the empty destination selects the in-memory body.
    downloader_->setMaxSize(kMaxManifestBytes);
    downloader_->setTotalTimeout(manifest_total_ms_);
    downloader_->start(manifest_url_, QString(), inactivity_ms_);
}

int QUpdater::Ask(const Prompt& prompt) {
    if (prompt_)
        return prompt_(prompt);
    QUpdateDialog dialog(nullptr, prompt.title, prompt.heading, prompt.text, prompt.buttons,
                         prompt.icon, prompt.buttons.value(0));
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    const int result = dialog.exec();
    // Closing the dialog rejects it, which maps to 0, the same as an unknown label.
    return result == QDialog::Accepted ? dialog.userState() : 0;
}

void QUpdater::onJsonDownloaded(const QByteArray& body) {
    downloader_->disconnect(this);
    manifest_ = ParseUpdateManifest(body);
    applog::Log(QStringLiteral("\ninstalled version: %1\nmin required version: %2\nlatest "
                               "version: %3\nurl: %4")
                    .arg(installed_.toString(), manifest_.min_required_text, manifest_.version_text,
                         manifest_.url_text));

    const QVersionNumber skipped = QVersionNumber::fromString(
        UserSettings().value(kSkippedVersionKey, QStringLiteral("0.0.0")).toString());
    // Kept apart from the decision because later steps (abort, failed install) need to know
    // whether refusing must close the program.
    force_ = QVersionNumber::compare(manifest_.min_required, installed_) > 0;

    switch (DecideUpdate(installed_, manifest_, skipped, interactive_)) {
        case UpdateAction::kUpToDate:
            if (interactive_) {
                Ask({Title(),
                     QStringLiteral("You’re up-to-date!"),
                     QStringLiteral("%1 %2 is currently the latest version available.")
                         .arg(Title(), installed_.toString()),
                     {QStringLiteral("OK")},
                     QUpdateDialog::kIconSuccess});
            }
            Finish(false);
            return;
        case UpdateAction::kNothing:
            Finish(false);
            return;
        case UpdateAction::kForced: {
            const int choice = Ask({Title(),
                                    QString(),
                                    QStringLiteral("A new update of %1 is available. Please press "
                                                   "OK to download and install it.")
                                        .arg(Title()),
                                    {QStringLiteral("OK")},
                                    QUpdateDialog::kIconWarning});
            // Clicking OK gives 1; closing the dialog gives 0 and counts as refusing the forced
            // update, which shows the error and closes the program.
            if (choice != 0) {
                applog::Log(Line("onJsonDownloaded", QStringLiteral("start update.")));
                StartUpdateDownload(manifest_.url_text);
                return;
            }
            applog::Log(Line("onJsonDownloaded", QStringLiteral("force update closed.")));
            ShowForcedError();
            Finish(true);
            return;
        }
        case UpdateAction::kOffer:
            break;
    }

    const int choice =
        Ask({Title(),
             QString(),
             QStringLiteral("%1 %2 is now available - you have %3. Would you like to download it "
                            "now?")
                 .arg(Title(), manifest_.latest.toString(), installed_.toString()),
             {QStringLiteral("Install Update"), QStringLiteral("Skip This Version"),
              QStringLiteral("Remind Me Later")},
             QUpdateDialog::kIconInfo});
    applog::Log(Line("onJsonDownloaded", QStringLiteral("dlg=%1").arg(choice)));
    // 1 is "Install Update" and 2 is "Skip This Version"; "Remind Me Later" (4) and closing the
    // dialog (0) both clear any stored skip.
    if (choice == 1) {
        applog::Log(Line("onJsonDownloaded", QStringLiteral("start update.")));
        StartUpdateDownload(manifest_.url_text);
        return;
    }
    if (choice == 2) {
        applog::Log(Line("onJsonDownloaded", QStringLiteral("skip this version.")));
        // Stores latest so the next automatic check returns kNothing for exactly this version.
        UserSettings().setValue(kSkippedVersionKey, manifest_.latest.toString());
    } else {
        UserSettings().setValue(kSkippedVersionKey, QStringLiteral("0.0.0"));
    }
    Finish(false);
}

void QUpdater::onJsonDownloadError(const QString& text) {
    downloader_->disconnect(this);
    applog::Log(Line("onJsonDownloadError",
                     QStringLiteral("+ Error: \"%1\", thr=%2")
                         .arg(text)
                         .arg(reinterpret_cast<quintptr>(QThread::currentThreadId()))),
                2);
    // Only a check the user asked for, outside quiet mode, reports the failure; both paths leave
    // the program running.
    if (interactive_ && !quiet_) {
        Ask({QStringLiteral("Network Error"),
             QString(),
             QStringLiteral("Check your internet connection and try again."),
             {QStringLiteral("OK")},
             QUpdateDialog::kIconError});
    }
    Finish(false);
}

void QUpdater::StartUpdateDownload(const QString& url_text) {
    // Strict parsing plus the scheme check admit only well-formed http or https addresses;
    // anything else ends the update as a download error.
    const QUrl url(url_text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        onUpdateDownloadError(tr("Invalid installer address \"%1\"").arg(url_text));
        return;
    }
    const QString name = InstallerFileName(url);
    if (name.isEmpty()) {
        onUpdateDownloadError(tr("Invalid installer file name in \"%1\"").arg(url_text));
        return;
    }
    // A folder of our own (mode 0700) under the temporary location, so no
    // other local user can place or swap the file we are about to start.
    QTemporaryDir dir(QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                          .filePath(QStringLiteral("orvo-update-XXXXXX")));
    if (!dir.isValid()) {
        onUpdateDownloadError(tr("Cannot create a download folder: %1").arg(dir.errorString()));
        return;
    }
    // Kept past this function's return so the download can land there; the error, abort and
    // failed-start paths delete it through RemoveDownload.
    dir.setAutoRemove(false);
    download_dir_ = dir.path();
    destination_ = QDir(download_dir_).filePath(name);

    progress_ = new QWaitingDialog(nullptr, QStringLiteral("Updating Orvo Wireless Webcam"),
                                   QStringLiteral("Downloading update..."));
    // Closing the window must not delete it while the updater still holds it; its closed signal
    // runs OnAbortDownloading instead.
    progress_->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(downloader_, &QFileDownloader::downloadProgress, progress_,
            &QWaitingDialog::setProgress);
    connect(progress_, &QWaitingDialog::closed, this, &QUpdater::OnAbortDownloading);
    connect(progress_->button(), &QPushButton::clicked, this, &QUpdater::OnAbortDownloading);
    connect(downloader_, qOverload<>(&QFileDownloader::finished), this,
            &QUpdater::onUpdateDownloaded);
    connect(downloader_, &QFileDownloader::error, this, &QUpdater::onUpdateDownloadError);
    progress_->show();
    // 0 restores the downloader's file-mode size default and lifts the whole-download bound the
    // manifest used, leaving only the inactivity time-out.
    downloader_->setMaxSize(0);
    downloader_->setTotalTimeout(0);
    downloader_->start(url, destination_, inactivity_ms_);
}

void QUpdater::onUpdateDownloaded() {
    downloader_->disconnect(this);
    // A manifest without a checksum skips verification; one that carries a malformed value fails
    // it.
    if (!manifest_.sha256_text.isEmpty()) {
        // toHex yields lowercase digits, so the expected value is trimmed and lowered first: "
        // 9F..." compares as "9f...".
        const QString expected = manifest_.sha256_text.trimmed().toLower();
        const QString actual = QString::fromLatin1(downloader_->sha256().toHex());
        if (!IsSha256Hex(expected) || expected != actual) {
            applog::Log(Line("onUpdateDownloaded",
                             QStringLiteral("sha256 %1, manifest says %2").arg(actual, expected)),
                        2);
            onUpdateDownloadError(
                tr("Checksum mismatch: the download is not the published "
                   "installer"));
            return;
        }
    }
    // The QPointer is null once the window has been deleted, so the finished download is then
    // treated as failed.
    if (!progress_) {
        onUpdateDownloadError(tr("Progress window gone"));
        return;
    }
    progress_->setText(QStringLiteral("Ready to Install"));
    progress_->setButtonText(QStringLiteral("Install"));
    progress_->setProgress(1, 1);
    // The button now installs instead of aborting; the window's closed signal still leads to
    // OnAbortDownloading, which deletes the installer.
    progress_->button()->disconnect(this);
    connect(progress_->button(), &QPushButton::clicked, this, &QUpdater::OnInstallStart);
}

void QUpdater::OnInstallStart() {
    CloseProgressWindow();
    std::string error;
    if (!platform::StartInstaller(destination_.toStdString(), &error)) {
        // Closing now would leave the user with neither the old program
        // running nor a new one installing.
        applog::Log(
            Line("OnInstallStart", QStringLiteral("Error: %1").arg(QString::fromStdString(error))),
            2);
        RemoveDownload();
        // A forced update that cannot be installed closes the program after the error, as a
        // refusal would; otherwise the program keeps running.
        if (force_)
            ShowForcedError();
        Finish(force_);
        return;
    }
    applog::Log(Line("OnInstallStart", QStringLiteral("started %1").arg(destination_)));
    // The download folder is left in place on success, since it holds the started installer's
    // file.
    Finish(true);
}

void QUpdater::OnAbortDownloading() {
    downloader_->disconnect(this);
    // abort emits no signal and removes any partial file; the folder itself goes in
    // RemoveDownload.
    downloader_->abort();
    CloseProgressWindow();
    RemoveDownload();
    if (force_) {
        applog::Log(Line("OnAbortDownloading",
                         QStringLiteral("Error: %1").arg(QLatin1String(kForcedErrorText))),
                    2);
        ShowForcedError();
        Finish(true);
        return;
    }
    Finish(false);
}

void QUpdater::onUpdateDownloadError(const QString& text) {
    downloader_->disconnect(this);
    applog::Log(Line("onUpdateDownloadError", QStringLiteral("Error: %1").arg(text)), 2);
    CloseProgressWindow();
    RemoveDownload();
    Finish(false);
}

void QUpdater::ShowForcedError() {
    Ask({QStringLiteral("Error!"),
         QString(),
         QLatin1String(kForcedErrorText),
         {QStringLiteral("OK")},
         QUpdateDialog::kIconError});
}

void QUpdater::CloseProgressWindow() {
    if (!progress_)
        return;
    QWaitingDialog* window = progress_;
    // Cleared before the window is touched, so progressWindow reports null at once and a second
    // call returns early.
    progress_ = nullptr;
    // Our own close is not the user's: no abort may follow from it.
    window->disconnect(this);
    window->button()->disconnect(this);
    window->hide();
    // deleteLater, since this can run inside a slot connected to the window's own button.
    window->deleteLater();
}

void QUpdater::RemoveDownload() {
    // Deletes the folder with everything in it, then forgets it so a second call does nothing.
    if (!download_dir_.isEmpty())
        QDir(download_dir_).removeRecursively();
    download_dir_.clear();
}

void QUpdater::Finish(bool close) {
    // busy_ is cleared before the signal, so a slot of finished may start a new check at once.
    busy_ = false;
    emit finished(close);
}

/*
 * Runs one problem report from the form to the ticket. Show opens the form, and accepting it calls
 * ArchiveLogs. ArchiveLogs saves the entries, then either goes straight to CreateTicket or zips
 * the log folder on a worker thread; the zip leads to an upload, and the upload token leads to the
 * ticket. The Zendesk signals are connected only for the stage in progress and dropped once it
 * answers, while sending_ stops a second accept from starting another run. Each stage replaces the
 * message window, and closing that window, relayed as MessageWindowClosed, closes either only
 * itself (after a failure) or the form too (after success).
 */
#include "webcam/report/log_sender.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSettings>

#include "webcam/base/log/app_log.h"
#include "webcam/base/program_identity.h"
#include "webcam/report/logs_archive_worker.h"
#include "webcam/report/message_window.h"
#include "webcam/report/zendesk.h"

namespace {

constexpr char kNameKey[] = "ReportName";
constexpr char kEmailKey[] = "ReportEmail";
constexpr char kDescKey[] = "ReportDesc";
constexpr char kAttachKey[] = "ReportAttach";
constexpr char kNetworkIssue[] =
    "Network Connection Issue.  Please connect to the internet and try again.";
// Zipping a log of a few megabytes takes well under a second; do not hold
// shut-down longer than this for it.
constexpr int kZipJoinTimeoutMs = 10000;

QSettings UserSettings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("OrvoInc"),
                     QStringLiteral("OrvoWirelessWebcam"));
}

}  // namespace

QLogSender::QLogSender(const QString& log_directory, const QString& log_file_name, QObject* parent)
    : QObject(parent),
      log_directory_(log_directory),
      log_file_name_(log_file_name),
      zendesk_(new QZendesk(this)) {
    QSettings settings = UserSettings();
    entries_.name = settings.value(kNameKey).toString();
    entries_.email = settings.value(kEmailKey).toString();
    entries_.description = settings.value(kDescKey).toString();
    // Attaching defaults to on when nothing was stored, so a first report sends the logs.
    entries_.attach = settings.value(kAttachKey, true).toBool();
}

QLogSender::~QLogSender() {
    // zip_thread_ is a guarded pointer, so it becomes null once the thread has finished and
    // deleted itself.
    if (zip_thread_) {
        // The worker cannot be interrupted; wait a bounded time for it.
        zip_thread_->quit();
        // Only a thread that has stopped is deleted here. One still running after the timeout is
        // only logged.
        if (zip_thread_->wait(QDeadlineTimer(kZipJoinTimeoutMs))) {
            delete zip_thread_;
        } else {
            applog::Log(applog::Timed("QLogSender", "~QLogSender",
                                      QStringLiteral("zip worker still running")),
                        2);
        }
    }
    // Both are guarded pointers, so a form or message window that is already deleted is null here,
    // and deleting it does nothing.
    delete dialog_;
    delete message_;
}

void QLogSender::Show() {
    if (!dialog_) {
        // The form is made once and kept until CloseWindow. Later calls only bring the same form
        // to the front, keeping what was typed.
        dialog_ = new ReportProblemDialog(entries_);
        connect(dialog_, &QDialog::accepted, this, &QLogSender::ArchiveLogs);
        connect(dialog_, &QDialog::rejected, this, &QLogSender::CloseWindow);
    }
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

void QLogSender::ShowMessage(const QString& text, Outcome outcome) {
    // The window is made anew for each state: its buttons differ, and our
    // own close of the previous one is not the user's.
    if (message_) {
        message_->disconnect(this);
        message_->deleteLater();
    }
    const QString title = QStringLiteral("Report problem");
    // The progress window gets no buttons, while the failure and success windows get a single Ok.
    switch (outcome) {
        case Outcome::kProgress:
            message_ = report::OpenMessageWindow(title, text, {}, report::MessageKind::kInfo);
            break;
        case Outcome::kFailure:
            message_ = report::OpenMessageWindow(title, text, {QStringLiteral("Ok")},
                                                 report::MessageKind::kError);
            break;
        case Outcome::kSuccess:
            message_ = report::OpenMessageWindow(title, text, {QStringLiteral("Ok")},
                                                 report::MessageKind::kSuccess);
            break;
    }
    connect(message_, &QDialog::finished, this, &QLogSender::MessageWindowClosed);
}

void QLogSender::ArchiveLogs() {
    // A second accept while a report is under way, or one after the form is gone, does nothing.
    if (sending_ || !dialog_)
        return;
    sending_ = true;
    ShowMessage(QStringLiteral("Sending report..."), Outcome::kProgress);

    // Remembered before sending, so a failed send keeps them.
    entries_ = dialog_->entries();
    QSettings settings = UserSettings();
    settings.setValue(kNameKey, entries_.name);
    settings.setValue(kEmailKey, entries_.email);
    settings.setValue(kDescKey, entries_.description);
    settings.setValue(kAttachKey, entries_.attach);
    settings.sync();

    // Without logs, the ticket is created at once with an empty upload token.
    if (!entries_.attach) {
        CreateTicket(QString());
        return;
    }
    auto* thread = new QThread;
    // The file list is empty because process adds the log file itself.
    auto* worker = new QLogsArchiveWorker(log_directory_, {}, QLatin1String(kArchiveName),
                                          QByteArray(kArchivePassword));
    // The worker has no parent, which moveToThread needs. Its process slot then runs on the new
    // thread once the thread starts.
    worker->moveToThread(thread);
    connect(worker, &QLogsArchiveWorker::ZipError, this, &QLogSender::onZipError);
    connect(worker, &QLogsArchiveWorker::ZipCreated, this, &QLogSender::onZipCreated);
    connect(thread, &QThread::started, worker, &QLogsArchiveWorker::process);
    connect(worker, &QLogsArchiveWorker::finished, thread, &QThread::quit);
    connect(worker, &QLogsArchiveWorker::finished, worker, &QObject::deleteLater);
    // The thread goes once it has really stopped, never while it still runs.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Kept so the destructor can stop and join the thread. The guarded pointer clears itself when
    // the thread is deleted.
    zip_thread_ = thread;
    thread->start(QThread::InheritPriority);
}

// Qt::UniqueConnection lets a stage connect again without doubling the slots. Disconnecting by
// sender and signal drops them before the next stage.
void QLogSender::ConnectTicket(bool on) {
    if (on) {
        connect(zendesk_, &QZendesk::TicketCreated, this, &QLogSender::onTicketCreationSuccess,
                Qt::UniqueConnection);
        connect(zendesk_, &QZendesk::ErrorCreatingTicket, this, &QLogSender::onTicketCreationError,
                Qt::UniqueConnection);
    } else {
        disconnect(zendesk_, &QZendesk::TicketCreated, this, nullptr);
        disconnect(zendesk_, &QZendesk::ErrorCreatingTicket, this, nullptr);
    }
}

void QLogSender::ConnectUpload(bool on) {
    if (on) {
        connect(zendesk_, &QZendesk::FileUploaded, this, &QLogSender::onFileUploaded,
                Qt::UniqueConnection);
        connect(zendesk_, &QZendesk::ErrorUploadingFile, this, &QLogSender::onFileUploadError,
                Qt::UniqueConnection);
    } else {
        disconnect(zendesk_, &QZendesk::FileUploaded, this, nullptr);
        disconnect(zendesk_, &QZendesk::ErrorUploadingFile, this, nullptr);
    }
}

void QLogSender::CreateTicket(const QString& upload_token) {
    // Connected before the request so that the result signals find their slots. When a request is
    // still pending, nothing new is sent and only a log line is written.
    ConnectTicket(true);
    if (!zendesk_->CreateTicket(entries_.name, entries_.description, entries_.email, upload_token,
                                QLatin1String(program::kVersion))) {
        applog::Log(applog::Timed("QLogSender", "CreateTicket",
                                  QStringLiteral("a request is still pending")),
                    1);
    }
}

void QLogSender::onZipCreated(const QString& path) {
    ConnectUpload(true);
    const QFileInfo info(path);
    zendesk_->UploadFile(info.absolutePath(), QLatin1String(kArchiveName), QString());
}

void QLogSender::onFileUploaded(const QString& token) {
    // The upload handlers are dropped before the ticket stage, so a later upload signal no longer
    // reaches onFileUploaded and cannot start a second ticket.
    ConnectUpload(false);
    CreateTicket(token);
}

void QLogSender::onZipError(const QString& text) {
    applog::Log(applog::Timed("QLogSender", "onZipError", text), 2);
    // Clearing sending_ lets the user accept the still-open form to try again.
    sending_ = false;
    ShowMessage(QStringLiteral("ZIP compressing Error!"), Outcome::kFailure);
    connect(this, &QLogSender::MessageWindowClosed, this, &QLogSender::CloseMsgBox,
            Qt::UniqueConnection);
}

// An empty error text is taken as a lost connection, so an empty upload error shows the network
// message, while "timeout" shows "File upload failed with error: timeout". After a failure, only
// the message window closes and the form stays.
void QLogSender::ReportFailure(const QString& prefix, const QString& text) {
    sending_ = false;
    ShowMessage(text.isEmpty() ? QLatin1String(kNetworkIssue) : prefix + text, Outcome::kFailure);
    connect(this, &QLogSender::MessageWindowClosed, this, &QLogSender::CloseMsgBox,
            Qt::UniqueConnection);
}

void QLogSender::onFileUploadError(const QString& text) {
    ConnectUpload(false);
    ReportFailure(QStringLiteral("File upload failed with error: "), text);
}

void QLogSender::onTicketCreationError(const QString& text) {
    ConnectTicket(false);
    ReportFailure(QStringLiteral("Ticket creation failed with error: "), text);
}

void QLogSender::onTicketCreationSuccess() {
    ConnectTicket(false);
    sending_ = false;
    ShowMessage(QStringLiteral("Sent successfully"), Outcome::kSuccess);
    // After success, closing the message window also closes the form.
    connect(this, &QLogSender::MessageWindowClosed, this, &QLogSender::CloseWindow,
            Qt::UniqueConnection);
}

void QLogSender::CloseMsgBox() {
    disconnect(this, &QLogSender::MessageWindowClosed, this, nullptr);
    if (message_) {
        message_->disconnect(this);
        message_->deleteLater();
    }
}

// deleteLater on the form clears dialog_, so a later Show builds a fresh form prefilled from
// entries_.
void QLogSender::CloseWindow() {
    disconnect(this, &QLogSender::MessageWindowClosed, this, nullptr);
    if (message_) {
        message_->disconnect(this);
        message_->deleteLater();
    }
    if (dialog_) {
        dialog_->disconnect(this);
        dialog_->deleteLater();
    }
}

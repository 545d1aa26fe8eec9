#pragma once
// Sends a problem report: the form, then (with "Attach logs") the zipped log
// as an upload, then a ticket that carries it; a message window tells how it
// went. The entries are remembered for the next report.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include "webcam/report/report_problem_dialog.h"

class QZendesk;

class QLogSender : public QObject {
    Q_OBJECT

public:
    static constexpr char kArchiveName[] = "logs.zip";
    static constexpr char kArchivePassword[] = "Hq4mZt8WcR2p";

    QLogSender(const QString& log_directory, const QString& log_file_name,
               QObject* parent = nullptr);
    ~QLogSender() override;

    // Shows the form, prefilled with the remembered entries when first made.
    void Show();

    // For the controller and the tests.
    ReportProblemDialog* dialog() const { return dialog_; }
    QDialog* messageWindow() const { return message_; }
    QZendesk* zendesk() const { return zendesk_; }

signals:
    void MessageWindowClosed();

public slots:
    void ArchiveLogs();
    void CloseWindow();
    void CloseMsgBox();
    void onZipCreated(const QString& path);
    void onZipError(const QString& text);
    void onFileUploaded(const QString& token);
    void onFileUploadError(const QString& text);
    void onTicketCreationSuccess();
    void onTicketCreationError(const QString& text);

private:
    enum class Outcome { kProgress, kFailure, kSuccess };
    void ShowMessage(const QString& text, Outcome outcome);
    void CreateTicket(const QString& upload_token);
    void ConnectTicket(bool on);
    void ConnectUpload(bool on);
    void ReportFailure(const QString& prefix, const QString& text);

    QString log_directory_;
    QString log_file_name_;
    ReportProblemDialog::Entries entries_;
    QZendesk* zendesk_ = nullptr;  // child
    QPointer<ReportProblemDialog> dialog_;
    QPointer<QDialog> message_;
    QPointer<QThread> zip_thread_;
    bool sending_ = false;
};

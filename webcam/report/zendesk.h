#pragma once
// The support desk's REST client: uploads a file and creates a ticket, one
// request at a time, each bounded by a time-out.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QZendesk : public QObject {
    Q_OBJECT

public:
    static constexpr int kTicketTimeoutMs = 10000;
    static constexpr int kUploadTimeoutMs = 20000;
    // A reply of the desk is a small JSON object; anything larger is refused.
    static constexpr qint64 kMaxReplyBytes = 1 << 20;
    // The log archive is a few megabytes at most; a bigger file is not sent.
    static constexpr qint64 kMaxUploadBytes = 64 << 20;

    explicit QZendesk(QObject* parent = nullptr);
    QZendesk(const QUrl& api_base, QObject* parent);

    // ORVO_SUPPORT_DESK_URL when set, else the account's "/api/v2" address.
    static QUrl DefaultApiBase();
    // "Basic " + Base64 of "<account e-mail>/token:<API token>".
    static QByteArray AuthorizationHeader();

    // Both return false, sending nothing, while another request is pending.
    bool CreateTicket(const QString& name, const QString& description, const QString& email,
                      const QString& upload_token, const QString& program_version);
    bool UploadFile(const QString& directory, const QString& file_name,
                    const QString& upload_token = QString());

    bool isPending() const { return reply_ != nullptr; }

    // Test seam: shorter time-outs than the desk's.
    void setTimeouts(int ticket_ms, int upload_ms);

signals:
    void TicketCreated();
    void ErrorCreatingTicket(const QString& text);
    void FileUploaded(const QString& token);
    void ErrorUploadingFile(const QString& text);

private slots:
    void OnTicketReply();
    void OnUploadReply();
    void OnTimeout();
    void OnDownloadProgress(qint64 received, qint64 total);

private:
    enum class Kind { kNone, kTicket, kUpload };

    QNetworkRequest MakeRequest(const QUrl& url, const QByteArray& content_type) const;
    void Begin(QNetworkReply* reply, Kind kind, int timeout_ms);
    // Detaches the finished reply; returns its body (empty when it was too large).
    enum class ReplyOutcome { kNone, kFailed, kOk };
    // Ends the pending request: kNone when there was none, kFailed with the
    // error text to report (reply too large, or a network error, logged under
    // `operation`), kOk with the body.
    ReplyOutcome TakeReply(const char* operation, QByteArray* body, QString* error);

    QNetworkAccessManager manager_;
    QPointer<QNetworkReply> reply_;
    Kind kind_ = Kind::kNone;
    bool too_large_ = false;
    QTimer timer_;
    QUrl api_base_;
    int ticket_timeout_ms_ = kTicketTimeoutMs;
    int upload_timeout_ms_ = kUploadTimeoutMs;
};

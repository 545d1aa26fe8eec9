/*
 * Client for the support desk's REST API that posts a ticket or uploads a file, one request at a
 * time. Each call stores the reply in reply_ and its kind in kind_, connects finished to
 * OnTicketReply or OnUploadReply, and starts the single-shot timer_. Whichever comes first, the
 * reply slot through TakeReply or OnTimeout, clears that state, so the other finds reply_ empty
 * and does nothing. OnDownloadProgress aborts a reply that grows past kMaxReplyBytes, which
 * TakeReply then reports as too large. The outcome of a sent request leaves only through the four
 * signals.
 */
#include "webcam/report/zendesk.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrlQuery>

#include "webcam/base/log/app_log.h"
#include "webcam/base/os_description.h"

namespace {

constexpr char kDefaultApiBase[] = "https://orvo.zendesk.com/api/v2";
constexpr char kAccountEmail[] = "webcam-support@orvo.com";
constexpr char kApiToken[] = "Kp3vQx9TzR7mWb2NcY5sLd8FhJ4gAe6UoV1iXt0E";
constexpr char kRequestsFile[] = "requests.json";
constexpr char kUploadsFile[] = "uploads.json";
constexpr char kUnreachable[] = "Unable To Reach Server";
constexpr char kInvalidReply[] = "Invalid reply from server";
constexpr char kReplyTooLarge[] = "Reply from server too large";

// Log line tagged with this class and the operation name, in the format applog::Timed gives it.
QString Line(const char* op, const QString& message) {
    return applog::Timed("QZendesk", op, message);
}

// The desk explains its refusals in "description"; anything else gives "".
QString Description(const QByteArray& body) {
    return QJsonDocument::fromJson(body).object().value(QLatin1String("description")).toString();
}

}  // namespace

QZendesk::QZendesk(QObject* parent) : QZendesk(DefaultApiBase(), parent) {}

QZendesk::QZendesk(const QUrl& api_base, QObject* parent) : QObject(parent), api_base_(api_base) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &QZendesk::OnTimeout);
}

QUrl QZendesk::DefaultApiBase() {
    // An empty variable counts as unset; its bytes are read as UTF-8, the built-in default as
    // Latin-1.
    const QByteArray env = qgetenv("ORVO_SUPPORT_DESK_URL");
    return QUrl(env.isEmpty() ? QString::fromLatin1(kDefaultApiBase) : QString::fromUtf8(env));
}

QByteArray QZendesk::AuthorizationHeader() {
    const QByteArray credentials =
        QString::fromLatin1(kAccountEmail).toLocal8Bit() + "/token:" + QByteArray(kApiToken);
    return "Basic " + credentials.toBase64();
}

void QZendesk::setTimeouts(int ticket_ms, int upload_ms) {
    ticket_timeout_ms_ = ticket_ms;
    upload_timeout_ms_ = upload_ms;
}

// Every request carries the same basic authorization header, rebuilt on each call.
QNetworkRequest QZendesk::MakeRequest(const QUrl& url, const QByteArray& content_type) const {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, content_type);
    request.setRawHeader("Authorization", AuthorizationHeader());
    return request;
}

// Runs right after post: setting reply_ makes isPending true and refuses further calls, too_large_
// left from an earlier request is cleared, the reply slot is chosen by kind, and the timer is
// armed with that kind's time-out.
void QZendesk::Begin(QNetworkReply* reply, Kind kind, int timeout_ms) {
    reply_ = reply;
    kind_ = kind;
    too_large_ = false;
    connect(reply, &QNetworkReply::downloadProgress, this, &QZendesk::OnDownloadProgress);
    connect(reply, &QNetworkReply::finished, this,
            kind == Kind::kTicket ? &QZendesk::OnTicketReply : &QZendesk::OnUploadReply);
    timer_.start(timeout_ms);
}

bool QZendesk::CreateTicket(const QString& name, const QString& description, const QString& email,
                            const QString& upload_token, const QString& program_version) {
    // reply_ is a QPointer, so it also reads empty once the reply object has been destroyed.
    if (reply_) {
        applog::Log(Line("CreateTicket", QStringLiteral("another request is pending")), 1);
        return false;
    }
    // The user's description comes first, then a dashed line with program version, OS text and CPU
    // architecture.
    const QString body_text =
        QStringLiteral(
            "%1\n-------------\nOrvo Wireless Webcam version: %2\n OS: %3\n CPU arch: %4")
            .arg(description, program_version, DescribeOs().text,
                 QSysInfo::currentCpuArchitecture());
    QJsonObject comment{{QStringLiteral("body"), body_text}};
    // An empty upload token, name or e-mail is left out rather than sent as an empty string, so a
    // ticket without logs has no "uploads" key.
    if (!upload_token.isEmpty())
        comment.insert(QStringLiteral("uploads"), upload_token);
    QJsonObject requester;
    if (!name.isEmpty())
        requester.insert(QStringLiteral("name"), name);
    if (!email.isEmpty())
        requester.insert(QStringLiteral("email"), email);
    const QJsonObject request{
        {QStringLiteral("request"),
         QJsonObject{{QStringLiteral("subject"), QStringLiteral("Orvo Wireless Webcam")},
                     {QStringLiteral("comment"), comment},
                     {QStringLiteral("requester"), requester}}}};

    // Plain concatenation, so api_base_ must not end in '/': a base ending "/api/v2" gives
    // ".../api/v2/requests.json".
    QUrl url(api_base_.toString() + QLatin1Char('/') + QLatin1String(kRequestsFile));
    QNetworkReply* reply = manager_.post(MakeRequest(url, "application/json"),
                                         QJsonDocument(request).toJson(QJsonDocument::Compact));
    Begin(reply, Kind::kTicket, ticket_timeout_ms_);
    return true;
}

bool QZendesk::UploadFile(const QString& directory, const QString& file_name,
                          const QString& upload_token) {
    if (reply_) {
        applog::Log(Line("UploadFile", QStringLiteral("another request is pending")), 1);
        return false;
    }
    QFile file(directory + QLatin1Char('/') + file_name);
    // An unreadable file, or one over kMaxUploadBytes (64 MiB), is not sent; true is still
    // returned because the failure arrives as a signal, and no request is left pending.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxUploadBytes) {
        const QString text = QStringLiteral("Couldn't read %1").arg(file.fileName());
        applog::Log(Line("UploadFile", text), 2);
        // Reported from the event loop, like every other outcome, so the
        // caller's connections are in place and it is never re-entered.
        QMetaObject::invokeMethod(
            this, [this, text] { emit ErrorUploadingFile(text); }, Qt::QueuedConnection);
        return true;
    }
    const QByteArray content = file.readAll();

    // The file name and token are percent-encoded so spaces or '&' cannot break the query; "app
    // log.zip" becomes "app%20log.zip".
    QString target = api_base_.toString() + QLatin1Char('/') + QLatin1String(kUploadsFile) +
                     QStringLiteral("?filename=") +
                     QString::fromLatin1(QUrl::toPercentEncoding(file_name));
    if (!upload_token.isEmpty())
        target += QStringLiteral("&token=%1")
                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(upload_token)));
    QNetworkReply* reply = manager_.post(MakeRequest(QUrl(target), "application/binary"), content);
    Begin(reply, Kind::kUpload, upload_timeout_ms_);
    return true;
}

void QZendesk::OnDownloadProgress(qint64 received, qint64 /*total*/) {
    // Aborting raises finished and so runs the reply slot; too_large_ makes TakeReply report the
    // size instead of the abort's network error, and keeps a later progress tick from aborting
    // twice.
    if (received > kMaxReplyBytes && reply_ && !too_large_) {
        too_large_ = true;
        reply_->abort();
    }
}

void QZendesk::OnTimeout() {
    // A time-out that arrives after the reply already ended finds nothing to do.
    if (!reply_)
        return;
    // State is cleared and the reply disconnected before abort, so the finished signal that abort
    // raises never reaches a reply slot and the request is reported only once.
    QNetworkReply* reply = reply_;
    const Kind kind = kind_;
    reply_ = nullptr;
    kind_ = Kind::kNone;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
    applog::Log(Line("OnTimeout", QLatin1String(kUnreachable)), 2);
    // kind_ was copied above because it has already been reset.
    if (kind == Kind::kTicket) {
        emit ErrorCreatingTicket(QLatin1String(kUnreachable));
    } else {
        emit ErrorUploadingFile(QLatin1String(kUnreachable));
    }
}

QZendesk::ReplyOutcome QZendesk::TakeReply(const char* operation, QByteArray* body,
                                           QString* error) {
    // Stopped first so the time-out cannot also report a request that has finished.
    timer_.stop();
    QNetworkReply* reply = reply_;
    // Read before the reset, which prepares the flag for the next request.
    const bool too_large = too_large_;
    reply_ = nullptr;
    kind_ = Kind::kNone;
    too_large_ = false;
    // kNone when OnTimeout has already ended this request.
    if (!reply)
        return ReplyOutcome::kNone;
    reply->disconnect(this);
    // deleteLater because this runs inside the reply's own finished signal; the object lives until
    // control returns to the event loop, so reading it below still works.
    reply->deleteLater();
    // Reading one byte past the limit is enough to tell an oversized body: with the 1 MiB limit
    // (1,048,576 bytes), getting 1,048,577 bytes fails without copying more.
    if (!too_large)
        *body = reply->read(kMaxReplyBytes + 1);
    if (too_large || body->size() > kMaxReplyBytes) {
        *error = QLatin1String(kReplyTooLarge);
        return ReplyOutcome::kFailed;
    }
    if (reply->error() != QNetworkReply::NoError) {
        *error = Description(*body);
        applog::Log(QStringLiteral("%1: error = %2 [%3]")
                        .arg(QLatin1String(operation), reply->errorString(), *error),
                    2);
        return ReplyOutcome::kFailed;
    }
    return ReplyOutcome::kOk;
}

void QZendesk::OnTicketReply() {
    QByteArray body;
    QString error;
    switch (TakeReply("OnTicketReply", &body, &error)) {
        case ReplyOutcome::kNone:
            return;
        case ReplyOutcome::kFailed:
            emit ErrorCreatingTicket(error);
            return;
        case ReplyOutcome::kOk:
            break;
    }
    // Success needs a JSON object whose request.status is "open" or "new"; any other status, a
    // missing one included, is reported with the body's description.
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        applog::Log(
            Line("OnTicketReply", QStringLiteral("unreadable reply: %1").arg(parse.errorString())),
            2);
        emit ErrorCreatingTicket(QLatin1String(kInvalidReply));
        return;
    }
    const QString status = doc.object()
                               .value(QLatin1String("request"))
                               .toObject()
                               .value(QLatin1String("status"))
                               .toString();
    if (status == QLatin1String("open") || status == QLatin1String("new")) {
        emit TicketCreated();
    } else {
        emit ErrorCreatingTicket(Description(body));
    }
}

void QZendesk::OnUploadReply() {
    QByteArray body;
    QString error;
    switch (TakeReply("OnUploadReply", &body, &error)) {
        case ReplyOutcome::kNone:
            return;
        case ReplyOutcome::kFailed:
            emit ErrorUploadingFile(error);
            return;
        case ReplyOutcome::kOk:
            break;
    }
    // A missing key at any level yields an empty token through the default QJsonValue.
    const QString token = QJsonDocument::fromJson(body)
                              .object()
                              .value(QLatin1String("upload"))
                              .toObject()
                              .value(QLatin1String("token"))
                              .toString();
    if (token.isEmpty()) {
        // Without a token the ticket would go out without the logs and the
        // report would still read as sent.
        const QString text = Description(body);
        // An empty description becomes the generic invalid-reply text, so this error is never
        // blank.
        emit ErrorUploadingFile(text.isEmpty() ? QLatin1String(kInvalidReply) : text);
        return;
    }
    emit FileUploaded(token);
}

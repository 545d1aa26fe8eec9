/*
 * Downloads one URL at a time through a QNetworkAccessManager, into memory when destination_ is
 * empty or to a file through QSaveFile, and reports the outcome with finished or error. start
 * resets the state and arms an idle timer, plus a total timer when total_timeout_ms_ is positive.
 * OnReadyRead gathers chunks under the MaxSize cap and feeds written chunks to hash_. Fail records
 * the first failure and aborts the reply, whose finished signal lands in replyFinished, which
 * merges status, recorded failure and network error into one outcome and commits the file only on
 * success. abort drops the reply without emitting either signal.
 */
#include "webcam/update/file_downloader.h"

#include <QNetworkRequest>
#include <QTimerEvent>

#include "webcam/base/log/app_log.h"

namespace {

QString Log(const char* op, const QString& message) {
    return applog::Timed("QFileDownloader", op, message);
}

}  // namespace

QFileDownloader::QFileDownloader(QObject* parent) : QObject(parent) {}

QFileDownloader::~QFileDownloader() {
    abort();
}

qint64 QFileDownloader::MaxSize() const {
    // An explicit positive cap wins; otherwise the default depends on whether the body goes to
    // memory or to a file.
    if (max_size_ > 0)
        return max_size_;
    return destination_.isEmpty() ? kDefaultMaxMemoryBytes : kDefaultMaxFileBytes;
}

void QFileDownloader::start(const QUrl& url, const QString& destination, int timeout_ms) {
    // A download still running is dropped silently before the new one begins.
    abort();
    destination_ = destination;
    timeout_ms_ = timeout_ms;
    failure_.clear();
    body_.clear();
    received_ = 0;
    hash_.reset();
    sha256_.clear();

    QNetworkRequest request(url);
    reply_ = manager_.get(request);
    connect(reply_, &QNetworkReply::downloadProgress, this, &QFileDownloader::OnDownloadProgress);
    connect(reply_, &QNetworkReply::readyRead, this, &QFileDownloader::OnReadyRead);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &QFileDownloader::OnMetaDataChanged);
    connect(reply_, &QNetworkReply::finished, this, &QFileDownloader::replyFinished);
    // The idle timer always starts, the total timer only for a positive limit; both repeat until
    // KillTimers, and Fail keeps only the first message.
    timer_id_ = startTimer(timeout_ms_, Qt::CoarseTimer);
    if (total_timeout_ms_ > 0)
        total_timer_id_ = startTimer(total_timeout_ms_, Qt::CoarseTimer);
}

void QFileDownloader::abort() {
    KillTimers();
    if (reply_) {
        QNetworkReply* reply = reply_;
        // Disconnecting before abort keeps the reply's finished signal from reaching
        // replyFinished, so abort never emits error or finished. deleteLater is used because this
        // may run inside one of the reply's own signals.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    Reset();
}

void QFileDownloader::Reset() {
    reply_ = nullptr;
    if (file_) {
        // Discards the temporary file, so the destination keeps its earlier contents; failure_,
        // received_ and hash_ are left for start to clear.
        file_->cancelWriting();
        file_.reset();
    }
    body_.clear();
}

void QFileDownloader::KillTimers() {
    if (timer_id_ != 0)
        killTimer(timer_id_);
    if (total_timer_id_ != 0)
        killTimer(total_timer_id_);
    timer_id_ = 0;
    total_timer_id_ = 0;
}

void QFileDownloader::Fail(const QString& text) {
    // Only the first failure is kept; a later time-out or size error does not overwrite it.
    if (failure_.isEmpty())
        failure_ = text;
    if (reply_ && !reply_->isFinished())
        reply_->abort();  // replyFinished reports failure_
}

void QFileDownloader::OnDownloadProgress(qint64 received, qint64 total) {
    // Progress restarts the clock: the time-out measures silence, not length.
    if (timer_id_ != 0)
        killTimer(timer_id_);
    timer_id_ = startTimer(timeout_ms_, Qt::CoarseTimer);
    emit downloadProgress(received, total);
}

void QFileDownloader::OnMetaDataChanged() {
    if (!reply_)
        return;
    // Refuse an announced oversize body before reading any of it.
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    // A missing header passes here; OnReadyRead still enforces the cap on the bytes as they
    // arrive.
    if (length.isValid() && length.toLongLong() > MaxSize())
        Fail(tr("Download too large (more than %1 bytes)").arg(MaxSize()));
}

void QFileDownloader::OnReadyRead() {
    // After a failure, further chunks are neither stored nor written.
    if (!reply_ || !failure_.isEmpty())
        return;
    const QByteArray chunk = reply_->readAll();
    // Bytes are counted before the status check, so an error page also counts toward the cap. With
    // a cap of 1000, chunks of 600 and 600 reach 1200 on the second, which fails and is not
    // stored.
    received_ += chunk.size();
    if (received_ > MaxSize()) {
        Fail(tr("Download too large (more than %1 bytes)").arg(MaxSize()));
        return;
    }
    // Memory mode keeps every chunk whatever the status; replyFinished rejects a status other than
    // 200 afterwards.
    if (destination_.isEmpty()) {
        body_ += chunk;
        return;
    }
    // An error page is not the file; replyFinished reports its status.
    if (reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        return;
    // The file is opened lazily on the first chunk that arrives with status 200; a failed open
    // aborts the reply.
    if (!file_) {
        // QSaveFile writes beside the destination and renames on commit, so
        // the destination never holds a partial download.
        file_ = std::make_unique<QSaveFile>(destination_);
        if (!file_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            Fail(tr("Failed to open file \"%1\" for writing").arg(destination_));
            return;
        }
    }
    if (file_->write(chunk) != chunk.size()) {
        Fail(tr("Failed to write file \"%1\" to disk").arg(destination_));
        return;
    }
    // Only chunks written to the file are hashed, so the hash covers exactly the file's bytes.
    hash_.addData(chunk);
}

void QFileDownloader::timerEvent(QTimerEvent* event) {
    if (event->timerId() == timer_id_) {
        applog::Log(
            Log("timerEvent", QStringLiteral("no data for %1 ms, aborting").arg(timeout_ms_)), 1);
        // Milliseconds are shown as seconds, so 15000 reads "15 s" and 2500 reads "2.5 s".
        Fail(tr("Download timed out: no data for %1 s").arg(timeout_ms_ / 1000.0));
    } else if (event->timerId() == total_timer_id_) {
        applog::Log(
            Log("timerEvent",
                QStringLiteral("not complete after %1 ms, aborting").arg(total_timeout_ms_)),
            1);
        Fail(tr("Download timed out: not complete after %1 s").arg(total_timeout_ms_ / 1000.0));
    }
}

void QFileDownloader::replyFinished() {
    // The timers stop first, so neither can call Fail during the checks below.
    KillTimers();
    QNetworkReply* reply = reply_;
    if (!reply)
        return;
    reply->disconnect(this);
    reply->deleteLater();
    // reply_ still points at the reply here, so the last bytes are read and capped like the
    // others.
    OnReadyRead();  // whatever arrived with the end

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    QString failure = failure_;
    // Checks run in order and the first hit wins: a recorded failure, a missing status (no HTTP
    // response at all), a status other than 200 (404 gives "Invalid http response (404)"), then
    // any network error.
    if (failure.isEmpty() && !status.isValid()) {
        applog::Log(Log("replyFinished", QStringLiteral("-  status_code is not valid")), 2);
        failure = tr("Invalid http response: ") + reply->errorString();
    }
    if (failure.isEmpty() && status.toInt() != 200) {
        applog::Log(Log("replyFinished", QStringLiteral("-  status code isn't equal 200")), 2);
        failure = tr("Invalid http response (%1)").arg(status.toInt());
    }
    if (failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        failure = reply->errorString();

    // Every member is back to idle before a signal goes out, so a receiver
    // may start the next download from its slot.
    std::unique_ptr<QSaveFile> file = std::move(file_);
    const QByteArray body = std::move(body_);
    // Reset would cancel the file and clear the body, so both are moved out first; destination_ is
    // not cleared and still selects the mode below.
    Reset();

    if (!failure.isEmpty()) {
        if (file)
            file->cancelWriting();
        emit error(failure);
        return;
    }
    if (destination_.isEmpty()) {
        // Memory mode emits the whole body and leaves the hash empty.
        emit finished(body);
        return;
    }
    if (!file) {  // an empty body: still a (empty) file
        file = std::make_unique<QSaveFile>(destination_);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            emit error(tr("Failed to open file \"%1\" for writing").arg(destination_));
            return;
        }
    }
    // commit replaces the destination with the written bytes in one step.
    if (!file->commit()) {
        emit error(tr("Failed to write file \"%1\" to disk").arg(destination_));
        return;
    }
    // The hash is published only after a successful commit; any error leaves it empty, as start
    // cleared it.
    sha256_ = hash_.result();
    emit finished();
}

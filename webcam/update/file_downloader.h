#pragma once
// One HTTP GET at a time, into memory or into a file, with an inactivity
// time-out: every bit of progress restarts it, so a slow download that keeps
// moving is never cut, while a stalled one is.

#include <QByteArray>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QString>
#include <QUrl>

#include <memory>

class QFileDownloader : public QObject {
    Q_OBJECT

public:
    // Largest body kept in memory (the manifest is a few hundred bytes) and
    // largest file accepted (an installer is some tens of megabytes).
    static constexpr qint64 kDefaultMaxMemoryBytes = 1 << 20;
    static constexpr qint64 kDefaultMaxFileBytes = qint64{1} << 30;

    explicit QFileDownloader(QObject* parent = nullptr);
    ~QFileDownloader() override;

    // Starts a GET of url. An empty destination hands the body over in memory
    // through finished(const QByteArray&); otherwise the body goes to a file
    // that appears under destination only once it is complete (finished()).
    // A running download is abandoned first.
    void start(const QUrl& url, const QString& destination, int timeout_ms);

    // Drops the running download without any signal; a partial file is removed.
    void abort();

    bool isRunning() const { return reply_ != nullptr; }

    // Bounds for the next start: the largest body (0 = the default of the
    // mode) and the longest whole download in ms (0 = no bound, the default).
    void setMaxSize(qint64 bytes) { max_size_ = bytes; }
    void setTotalTimeout(int ms) { total_timeout_ms_ = ms; }

    // SHA-256 of the last body completed into a file.
    QByteArray sha256() const { return sha256_; }

signals:
    void finished(const QByteArray& body);
    void finished();
    void error(const QString& text);
    void downloadProgress(qint64 received, qint64 total);

private slots:
    void OnDownloadProgress(qint64 received, qint64 total);
    void OnReadyRead();
    void OnMetaDataChanged();
    void replyFinished();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    qint64 MaxSize() const;
    void Fail(const QString& text);  // remembers the first failure and aborts
    void KillTimers();
    void Reset();

    QNetworkAccessManager manager_;
    QPointer<QNetworkReply> reply_;
    QString destination_;
    std::unique_ptr<QSaveFile> file_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    QByteArray body_;  // memory mode
    qint64 received_ = 0;
    QString failure_;  // set when we cut the download ourselves
    QByteArray sha256_;
    int timer_id_ = 0;
    int total_timer_id_ = 0;
    int timeout_ms_ = 0;
    int total_timeout_ms_ = 0;
    qint64 max_size_ = 0;
};

#pragma once
// Usage events for the analytics service: the program was opened, a webcam
// session started, a webcam session stopped. Sent once each, never queued.

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class QMixpanel : public QObject {
    Q_OBJECT

public:
    static constexpr char kOpenEvent[] = "oww_open";
    static constexpr char kSessionStartedEvent[] = "oww_session_started";
    static constexpr char kSessionStoppedEvent[] = "oww_session_stopped";
    // The track endpoint answers "1" or "0", or a short JSON error.
    static constexpr qint64 kMaxReplyBytes = 64 * 1024;
    // An event the service has not answered by then is given up, so a silent
    // server cannot pile up open requests over a long session.
    static constexpr int kTransferTimeoutMs = 30000;

    // What the events say about this machine.
    struct Host {
        QByteArray machine_id;  // empty: no "distinct_id"
        QString os;             // QSysInfo::productType()
        int os_version = -1;
        QString pretty_os;
        QString arch;

        static Host Current();
    };

    // Sends "oww_open" at once.
    explicit QMixpanel(QObject* parent = nullptr);
    QMixpanel(const QUrl& track_url, const Host& host, QObject* parent);

    // ORVO_ANALYTICS_URL when set, else the track endpoint with "#live-event".
    static QUrl DefaultTrackUrl();

    void SessionStarted(const QString& firmware, const QString& serial, int camera_type,
                        const QString& os);
    void SessionStopped(std::optional<qint64> duration_s, const QString& firmware,
                        const QString& serial, int camera_type, const QString& os);

    // The event's properties, in the order they are inserted.
    static QJsonObject Properties(const Host& host, const QString& firmware, const QString& serial,
                                  int camera_type, const QString& os,
                                  std::optional<qint64> duration_s);
    // "data=" + the indented JSON of {"event", "properties"} + ",ip=1", UTF-8.
    static QByteArray Body(const QString& event, const QJsonObject& properties);

    // Test seam: a shorter give-up time for the events sent from now on.
    void setTransferTimeout(int ms) { transfer_timeout_ms_ = ms; }

signals:
    void EventPosted();
    void ErrorSendingEvent(const QString& text);

private slots:
    void onEventSent();
    void onNetworkError(QNetworkReply::NetworkError code);

private:
    void Send(const char* event, const QJsonObject& properties);

    QNetworkAccessManager manager_;
    QUrl track_url_;
    Host host_;
    int transfer_timeout_ms_ = kTransferTimeoutMs;
};

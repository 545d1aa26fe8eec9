/*
 * Posts usage events to the Mixpanel track endpoint. Host data is gathered once per instance.
 * Properties turns the host data and a session's camera details into the event's property object,
 * and Body wraps that as a form field. Send posts the body and wires the reply to onEventSent,
 * which decides the outcome and emits EventPosted or ErrorSendingEvent. Creating an instance
 * already posts the open event.
 */
#include "webcam/report/mixpanel.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QSysInfo>

#include "webcam/base/log/app_log.h"
#include "webcam/base/os_description.h"
#include "webcam/base/program_identity.h"
#include "webcam/cameraman/camera_types.h"

namespace {

constexpr char kDefaultTrackUrl[] = "https://api.mixpanel.com/track#live-event";
constexpr char kProjectToken[] = "7c1e04b9a83f52d6e0b17a4c9d2f8e61";
constexpr char kAppVariant[] = "Orvo Wireless Webcam";
constexpr char kInvalidData[] = "Invalid data sent!";
constexpr char kReplyTooLarge[] = "Reply from server too large";

}  // namespace

QMixpanel::Host QMixpanel::Host::Current() {
    const OsDescription os = DescribeOs();
    Host h;
    // May be empty, in which case the events carry no distinct_id.
    h.machine_id = QSysInfo::machineUniqueId();
    h.os = QSysInfo::productType();
    h.os_version = os.version;
    h.pretty_os = os.text;
    h.arch = QSysInfo::currentCpuArchitecture();
    return h;
}

QMixpanel::QMixpanel(QObject* parent) : QMixpanel(DefaultTrackUrl(), Host::Current(), parent) {}

QMixpanel::QMixpanel(const QUrl& track_url, const Host& host, QObject* parent)
    : QObject(parent), track_url_(track_url), host_(host) {
    // The open event has no session yet: empty firmware and serial, an unknown camera type and no
    // duration.
    Send(kOpenEvent, Properties(host_, QString(), QString(), cameraman::kCameraUnknown, QString(),
                                std::nullopt));
}

QUrl QMixpanel::DefaultTrackUrl() {
    // A non-empty ORVO_ANALYTICS_URL, read as UTF-8, replaces the built-in endpoint.
    const QByteArray env = qgetenv("ORVO_ANALYTICS_URL");
    return QUrl(env.isEmpty() ? QString::fromLatin1(kDefaultTrackUrl) : QString::fromUtf8(env));
}

void QMixpanel::SessionStarted(const QString& firmware, const QString& serial, int camera_type,
                               const QString& os) {
    Send(kSessionStartedEvent, Properties(host_, firmware, serial, camera_type, os, std::nullopt));
}

void QMixpanel::SessionStopped(std::optional<qint64> duration_s, const QString& firmware,
                               const QString& serial, int camera_type, const QString& os) {
    Send(kSessionStoppedEvent, Properties(host_, firmware, serial, camera_type, os, duration_s));
}

QJsonObject QMixpanel::Properties(const Host& host, const QString& firmware, const QString& serial,
                                  int camera_type, const QString& os,
                                  std::optional<qint64> duration_s) {
    QJsonObject p;
    p.insert(QStringLiteral("token"), QLatin1String(kProjectToken));
    if (!host.machine_id.isEmpty())
        p.insert(QStringLiteral("distinct_id"), QString::fromLatin1(host.machine_id));
    p.insert(QStringLiteral("os"), host.os);
    p.insert(QStringLiteral("os_version"), host.os_version);
    p.insert(QStringLiteral("pretty_os"), host.pretty_os);
    p.insert(QStringLiteral("version"), QLatin1String(program::kVersion));
    p.insert(QStringLiteral("arch"), host.arch);
    p.insert(QStringLiteral("app_variant"), QLatin1String(kAppVariant));
    p.insert(QStringLiteral("source_type"), cameraman::CameraTypeName(camera_type));
    // Every camera type except kCameraDidevive reports the firmware and an optional serial.
    // kCameraDidevive reports the same firmware argument as its version, plus the os argument. The
    // unknown type of the open event takes the first branch, with empty firmware.
    if (camera_type != cameraman::kCameraDidevive) {
        p.insert(QStringLiteral("camera_firmware_version"), firmware);
        if (!serial.isEmpty())
            p.insert(QStringLiteral("camera_serial_number"), serial);
    } else {
        p.insert(QStringLiteral("didevive_version"), firmware);
        if (!os.isEmpty())
            p.insert(QStringLiteral("didevive_os"), os);
    }
    // Sent as text, so 125 seconds becomes "125".
    if (duration_s)
        p.insert(QStringLiteral("duration"), QString::number(*duration_s));
    return p;
}

QByteArray QMixpanel::Body(const QString& event, const QJsonObject& properties) {
    const QJsonObject document{{QStringLiteral("event"), event},
                               {QStringLiteral("properties"), properties}};
    const QString json = QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
    // The body is "data=" followed by the indented JSON and then ",ip=1", sent as UTF-8.
    return (QStringLiteral("data=") + json + QStringLiteral(",ip=1")).toUtf8();
}

void QMixpanel::Send(const char* event, const QJsonObject& properties) {
    QNetworkRequest request(track_url_);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    request.setRawHeader("Accept", "text/plain");
    // transfer_timeout_ms_ aborts a stalled transfer, and the reply then finishes with an error.
    request.setTransferTimeout(transfer_timeout_ms_);
    QNetworkReply* reply = manager_.post(request, Body(QLatin1String(event), properties));
    connect(reply, &QNetworkReply::errorOccurred, this, &QMixpanel::onNetworkError);
    connect(reply, &QNetworkReply::finished, this, &QMixpanel::onEventSent);
    // An endless reply is cut at the cap; onEventSent then reports it.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxReplyBytes) {
            reply->setProperty("orvo_too_large", true);
            reply->abort();
        }
    });
}

// Only logs the code. The outcome is decided and reported in onEventSent, which runs after this
// for the same reply.
void QMixpanel::onNetworkError(QNetworkReply::NetworkError code) {
    applog::Log(applog::Timed("QMixpanel", "onNetworkError",
                              QStringLiteral("network error %1").arg(static_cast<int>(code))),
                2);
}

void QMixpanel::onEventSent() {
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    // All the reply's connections, the size cap included, are cut first. deleteLater is deferred,
    // so the reply stays readable until this method ends.
    reply->disconnect();
    reply->deleteLater();
    QString failure;
    if (reply->property("orvo_too_large").toBool()) {
        failure = QLatin1String(kReplyTooLarge);
    } else {
        // At most kMaxReplyBytes are read, even from a larger body.
        const QByteArray body = reply->read(kMaxReplyBytes);
        if (reply->error() != QNetworkReply::NoError) {
            failure =
                QJsonDocument::fromJson(body).object().value(QLatin1String("error")).toString();
            // A refusal without an "error" member still needs a reason in the log.
            if (failure.isEmpty())
                failure = reply->errorString();
        } else if (!body.startsWith('1')) {
            failure = QLatin1String(kInvalidData);
        }
    }
    if (failure.isEmpty()) {
        emit EventPosted();
        return;
    }
    applog::Log(QStringLiteral("%1 %2").arg(QStringLiteral("onEventSent"), failure), 2);
    // The failure text is both logged and passed on with the signal.
    emit ErrorSendingEvent(failure);
}

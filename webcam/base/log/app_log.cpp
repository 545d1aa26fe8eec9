/*
 * Turns QString messages into UTF-8 for the log facade and builds the timestamped bracket form of
 * a line.
 */
#include "webcam/base/log/app_log.h"

#include <QByteArray>
#include <QDateTime>

#include <cstring>

#include "webcam/base/log/wlog_manager.h"

namespace applog {

void Log(const QString& message, int level) {
    const QByteArray utf8 = message.toUtf8();
    const size_t length = ::strnlen(utf8.constData(), static_cast<size_t>(utf8.size()));
    utils::CWLogManager::Log(level, utf8.constData(), length);
}

QString Now() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss.zzz"));
}

QString Timed(const char* cls, const char* op, const QString& message) {
    // E.g. Timed("Cam", "Open", "ok") gives "[<Now()>] [Cam::Open]: ok".
    return QStringLiteral("[%1] [%2::%3]: %4")
        .arg(Now(), QLatin1String(cls), QLatin1String(op), message);
}

}  // namespace applog

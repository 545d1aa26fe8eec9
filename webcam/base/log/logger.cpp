/*
 * Implements the facade observer that writes to webcam.log. The constructor creates the folder and
 * rotates or opens the file. Write builds timestamp, thread id and level tag, flushes each line,
 * and mirrors the text to debugger output.
 */
#include "webcam/base/log/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "platform/debug_output.h"

namespace webcam_log {
namespace {

// Each tag starts with ')' to close the "(Thread ID=" that Write opens.
const char* LevelTag(int32_t level) {
    switch (level) {
        case 0:
            return ") [INFO] ";
        case 1:
            return ") [WARNING] ";
        case 2:
            return ") [ERROR] ";
        case 3:
            return ") [DEBUG] ";
        default:
            // Levels outside 0..3 make Write drop the line entirely.
            return nullptr;
    }
}

}  // namespace

CLogger::CLogger(const QString& folder)
    : folder_(folder), file_(folder + QStringLiteral("webcam.log")) {
    QDir().mkpath(folder_);
    const QFileInfo current(file_.fileName());
    // Size is checked only at construction; the file can grow past kRotateSize while running.
    if (current.exists() && current.size() >= kRotateSize) {
        // QFile::rename does not replace an existing old file; once one exists
        // a large current file is simply truncated.
        QFile::rename(file_.fileName(), folder_ + QStringLiteral("webcam_old.log"));
        file_.open(QIODevice::WriteOnly | QIODevice::Truncate);
    } else if (current.exists()) {
        file_.open(QIODevice::WriteOnly | QIODevice::Append);
    } else {
        file_.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
}

void CLogger::Write(int32_t level, const wchar_t* text, int32_t length) {
    const char* tag = LevelTag(level);
    if (tag == nullptr)
        return;

    QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz"));
    line += QStringLiteral(" (Thread ID=");
    line += QString::number(platform::CurrentThreadId());
    line += QLatin1String(tag);
    line += QString::fromWCharArray(text, length);
    line += QStringLiteral("\r\n");

    const QByteArray utf8 = line.toUtf8();
    file_.write(utf8);
    // Flushing every line leaves the file holding each entry written so far, even if the process
    // ends abruptly.
    file_.flush();
    platform::OutputDebugString(utf8.toStdString());
}

void CLogger::Flush() {
    file_.flush();
}

}  // namespace webcam_log

/*
 * Writes the named files of one folder, plus the log, into a password-protected zip in that same
 * folder, on whatever thread runs process. Archive adds each file as its own entry and stores
 * folders without compression. File contents are copied in 64 KiB chunks. Archive stops at the
 * first failure and returns its text, deleting the partial archive whenever there is an error.
 */
#include "webcam/report/logs_archive_worker.h"

#include <QFile>
#include <QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <zlib.h>

namespace {

constexpr qint64 kChunkBytes = 64 * 1024;
// zlib's default memory level, spelled out as the archive format expects it.
constexpr int kMemLevel = 8;

}  // namespace

QLogsArchiveWorker::QLogsArchiveWorker(const QString& directory, const QStringList& files,
                                       const QString& archive_name, const QByteArray& password,
                                       QObject* parent)
    : QObject(parent),
      directory_(directory),
      files_(files),
      archive_name_(archive_name),
      password_(password) {}

void QLogsArchiveWorker::process() {
    files_.append(QLatin1String(kLogFileName));
    const QString archive_path = directory_ + QLatin1Char('/') + archive_name_;
    const QString error = Archive(archive_path);
    if (error.isEmpty()) {
        emit ZipCreated(archive_path);
    } else {
        emit ZipError(error);
    }
    // finished comes after either result, so the owner's connections quit the thread and delete
    // the worker on success and failure alike.
    emit finished();
}

QString QLogsArchiveWorker::Archive(const QString& archive_path) {
    QuaZip zip(archive_path);
    if (!zip.open(QuaZip::mdCreate))
        return QStringLiteral("Couldn't open %1").arg(archive_path);

    QString error;
    for (const QString& name : files_) {
        const QString source_path = directory_ + QLatin1Char('/') + name;
        const QFileInfo info(source_path);
        QuaZipFile entry(&zip);
        // The entry takes its name from the relative file name and its time stamp from the source
        // file.
        const QuaZipNewInfo new_info(name, source_path);
        const int method = info.isDir() ? 0 : Z_DEFLATED;
        // Negative window bits make zlib write raw deflate data without its own header, which is
        // the form zip entries hold.
        if (!entry.open(QIODevice::WriteOnly, new_info, password_.constData(), 0, method,
                        Z_DEFAULT_COMPRESSION, false, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY)) {
            error = QStringLiteral("Couldn't open %1 in %2").arg(name, archive_path);
            break;
        }
        if (info.isDir()) {
            entry.close();
            continue;
        }
        QFile source(source_path);
        if (!source.open(QIODevice::ReadOnly)) {
            entry.close();
            error = QStringLiteral("Couldn't read %1").arg(source_path);
            break;
        }
        // A 150 KiB log goes in as chunks of 64, 64 and 22 KiB, so only one chunk is held in
        // memory at a time.
        while (!source.atEnd()) {
            const QByteArray chunk = source.read(kChunkBytes);
            if (chunk.isEmpty() && source.error() != QFileDevice::NoError) {
                error = QStringLiteral("Couldn't read %1").arg(source_path);
                break;
            }
            if (entry.write(chunk) != chunk.size()) {
                error = QStringLiteral("Couldn't write to %1 in %2").arg(name, archive_path);
                break;
            }
        }
        entry.close();
        // Closing the entry flushes the compressed data, so a write error can also surface only
        // here.
        if (error.isEmpty() && entry.getZipError() != ZIP_OK)
            error = QStringLiteral("Couldn't write to %1 in %2").arg(name, archive_path);
        if (!error.isEmpty())
            break;
    }
    // The archive is closed even after an error, so its file is released before the removal below.
    zip.close();
    if (error.isEmpty() && zip.getZipError() != ZIP_OK)
        error = QStringLiteral("Couldn't open %1").arg(archive_path);
    if (!error.isEmpty())
        QFile::remove(archive_path);  // a half-written archive helps nobody
    return error;
}

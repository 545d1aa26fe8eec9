#pragma once
// Zips the log (and any other named files) of a folder into a password
// protected archive in that folder. Runs on its own QThread.

#include <QObject>
#include <QString>
#include <QStringList>

class QLogsArchiveWorker : public QObject {
    Q_OBJECT

public:
    static constexpr char kLogFileName[] = "webcam.log";

    QLogsArchiveWorker(const QString& directory, const QStringList& files,
                       const QString& archive_name, const QByteArray& password,
                       QObject* parent = nullptr);

public slots:
    // Adds "webcam.log" to the files and writes the archive; ends with
    // ZipCreated or ZipError, then finished.
    void process();

signals:
    void ZipCreated(const QString& archive_path);
    void ZipError(const QString& text);
    void finished();

private:
    QString Archive(const QString& archive_path);  // returns the error, empty on success

    QString directory_;
    QStringList files_;
    QString archive_name_;
    QByteArray password_;
};

/*
 * Starts a downloaded file detached from the caller, choosing how by its suffix. A .deb in any
 * letter case is handed to xdg-open. Any other file gets owner read and execute bits added to its
 * current permissions and is run directly. Each failure returns false and, when error is non-null,
 * leaves a reason in it.
 */
#include "platform/installer_start.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

namespace platform {

bool StartInstaller(const std::string& path, std::string* error) {
    const QString file = QString::fromStdString(path);
    const QFileInfo info(file);
    if (!info.isFile()) {
        if (error)
            *error = "installer not found: " + path;
        return false;
    }
    // The installer's own folder becomes the started process's working directory in both branches.
    const QString dir = info.absolutePath();
    if (info.suffix().compare(QLatin1String("deb"), Qt::CaseInsensitive) == 0) {
        if (!QProcess::startDetached(QStringLiteral("xdg-open"), {info.absoluteFilePath()}, dir)) {
            if (error)
                *error = "could not start xdg-open for " + path;
            return false;
        }
        return true;
    }
    // Only the owner gains the right to run it; the file lives in the
    // user's private download folder.
    const QFile::Permissions wanted =
        info.permissions() | QFile::ReadOwner | QFile::ExeOwner | QFile::ExeUser;
    if (!QFile::setPermissions(file, wanted)) {
        if (error)
            *error = "could not make executable: " + path;
        return false;
    }
    if (!QProcess::startDetached(info.absoluteFilePath(), {}, dir)) {
        if (error)
            *error = "could not start " + path;
        return false;
    }
    return true;
}

}  // namespace platform

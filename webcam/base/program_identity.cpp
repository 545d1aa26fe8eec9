#include "webcam/base/program_identity.h"

#include <QStandardPaths>

namespace program {

QString DataFolder() {
    // The writable generic data location, not the first existing one: on a
    // fresh account ~/.local/share may not exist yet, and the first existing
    // data folder would then be a system one (/usr/local/share).
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return QStringLiteral("%1%2/").arg(base, QLatin1String(kDataFolderName));
}

}  // namespace program

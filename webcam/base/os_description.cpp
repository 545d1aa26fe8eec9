/*
 * Describes the OS from the platform version query; when unavailable the version stays -1 and the
 * text reads "Linux N/A".
 */
#include "webcam/base/os_description.h"

#include "platform/os_version.h"

OsDescription DescribeOs() {
    const platform::OsVersion v = platform::QueryOsVersion();
    OsDescription d;
    if (!v.available) {
        d.text = QStringLiteral("Linux N/A");
        return d;
    }
    d.version = v.major;
    d.text = QStringLiteral("Linux %1 (%2)").arg(v.major).arg(QString::fromStdString(v.release));
    return d;
}

/*
 * Thin wrappers over QSettings. Each call opens a fresh object through Open, does one read or one
 * write, and lets the object go, so no QSettings instance is kept between calls.
 */
#include "webcam/app/settings.h"

#include <QSettings>

#include <memory>

namespace settings {

namespace {

std::unique_ptr<QSettings> Open() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QLatin1String(kOrganization), QLatin1String(kApplication));
}

}  // namespace

bool Contains(const char* key) {
    return Open()->contains(QLatin1String(key));
}

bool ReadBool(const char* key) {
    return Open()->value(QLatin1String(key), false).toBool();
}

QString ReadString(const char* key) {
    return Open()->value(QLatin1String(key), QString()).toString();
}

void Write(const char* key, const QVariant& value) {
    auto s = Open();
    s->setValue(QLatin1String(key), value);
    // Flushed here, before the object is destroyed at return.
    s->sync();
}

}  // namespace settings

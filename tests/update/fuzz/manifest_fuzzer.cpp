// An update manifest as the content server (or anyone in its place) sends
// it: parsed, judged against a few installed and skipped versions, and its
// installer address turned into a file name, which must never leave the
// download folder.

#include <QByteArray>
#include <QUrl>
#include <QVersionNumber>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "webcam/update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const UpdateManifest m = ParseUpdateManifest(body);
    for (const char* installed : {"0.8.2", "0", "99.99.99"}) {
        for (const bool interactive : {false, true}) {
            const UpdateAction a = DecideUpdate(
                QVersionNumber::fromString(QLatin1String(installed)), m, m.latest, interactive);
            // The version the user skipped is never offered by a timer check.
            if (!interactive && a == UpdateAction::kOffer)
                std::abort();
        }
    }
    const QString name = InstallerFileName(QUrl(m.url_text));
    if (name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
        name == QLatin1String("."))
        std::abort();
    return 0;
}

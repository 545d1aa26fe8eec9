// TXT and SRV record data as a camera (or anyone on the network) sends it:
// read into the TXT map and applied to each family's record, the way the
// resolver and the record monitor do; then the record's texts are built.
// The same bytes are read as SRV data too.

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "webcam/bonjour/camera_service_data.h"

namespace {

void DropMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        qInstallMessageHandler(DropMessages);
        return true;
    }();
    (void)quiet;
    // DNS-SD hands record data over with a 16-bit length.
    if (size > 0xFFFF)
        return 0;
    const uint8_t* rest = data;
    const auto length = static_cast<uint16_t>(size);

    (void)bonjour::SrvRecordPort(length, rest);
    const bonjour::TxtMap map = bonjour::TxtRecordToMap(length, rest);
    for (int kind = 0; kind < 3; ++kind) {
        const QCameraService record = bonjour::CreateServiceData(kind);
        record->setServiceName(QStringLiteral("fuzz"));
        try {
            record->UpdateTxtRecord(map);
        } catch (const std::runtime_error&) {
            // A record without the display name is refused; the old one stays.
        }
        (void)record->activityText();
        (void)record->busyMessage();
        (void)record->isStreamingActive();
        (void)record->description();
    }
    return 0;
}

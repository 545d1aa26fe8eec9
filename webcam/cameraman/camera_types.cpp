/*
 * Derives a camera type number from a serial number and turns type and encoder numbers into
 * display and log names. Only CameraTypeFromSerial has logic: a model code picks the type, and a
 * serial with one of the hub prefixes overrides that code. The two name functions are plain
 * lookups with a fallback text.
 */
#include "webcam/cameraman/camera_types.h"

namespace cameraman {

// Example: "AB002XYZ" has "002" at positions 2 to 4 and gives kCameraOrvoAlto; an unlisted code,
// or a serial under five characters, gives kCameraUnknown.
int CameraTypeFromSerial(const QString& serial) {
    if (serial.size() < 5)
        return kCameraUnknown;
    int type = kCameraUnknown;
    const QString model = serial.mid(2, 3);
    if (model == QLatin1String("001")) {
        type = kCameraOrvo;
    } else if (model == QLatin1String("002")) {
        type = kCameraOrvoAlto;
    } else if (model == QLatin1String("004")) {
        type = kCameraOrvoBrio;
    } else if (model == QLatin1String("200")) {
        type = kCameraOrvoDuna;
    }
    // Both hub serials count as the multicam type.
    if (serial.startsWith(QLatin1String("didevive")) ||
        serial.startsWith(QLatin1String("corvin"))) {
        type = kCameraDidevive;
    }
    return type;
}

QString CameraTypeName(int type) {
    switch (type) {
        case kCameraOrvo:
            return QStringLiteral("Orvo");
        case kCameraOrvoAlto:
            return QStringLiteral("Orvo Alto");
        case kCameraOrvoBrio:
            return QStringLiteral("Orvo Brio");
        case kCameraOrvoDuna:
            return QStringLiteral("Orvo Duna");
        case kCameraDidevive:
            return QStringLiteral("Didevive");
        case kCameraCorvin:
            return QStringLiteral("Corvin");
        default:
            return QStringLiteral("Unknown");
    }
}

QString EncoderName(int enc_type) {
    switch (enc_type) {
        case 0:
            return QStringLiteral("none");
        case 1:
            return QStringLiteral("h.264");
        case 2:
            return QStringLiteral("h.265");
        case 3:
            return QStringLiteral("mjpeg");
        default:
            return QStringLiteral("unknown");
    }
}

}  // namespace cameraman

#pragma once
// Camera type numbers (from the serial number) and their display names, and
// the encoder names used in log lines.

#include <QString>

namespace cameraman {

enum ECameraType : int {
    kCameraOrvo = 0,
    kCameraOrvoAlto = 1,
    kCameraOrvoBrio = 2,
    kCameraOrvoDuna = 3,
    kCameraDidevive = 4,
    kCameraCorvin = 5,
    kCameraUnknown = 6,
};

// The type a serial number stands for: the three characters from position 2
// name the model; the fixed serials of the multicam kind give 4.
int CameraTypeFromSerial(const QString& serial);

// "Orvo", "Orvo Alto", ..., "Unknown" for any number outside 0..5.
QString CameraTypeName(int type);

// 0 "none", 1 "h.264", 2 "h.265", 3 "mjpeg", any other "unknown".
QString EncoderName(int enc_type);

}  // namespace cameraman

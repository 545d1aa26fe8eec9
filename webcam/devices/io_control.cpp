/*
 * Opens one of the virtual drivers' control devices and talks to it through device control calls:
 * audio packets, video frames and status queries. The constructor tries instance numbers 0000 to
 * 0031 in a path template and keeps the first handle that opens; every later call uses that
 * handle. A video frame goes out as one header call followed by one call per plane, with the last
 * plane carrying its own control code. Send failures are only logged, while the status queries
 * return kStatusFailed.
 */
#include "webcam/devices/io_control.h"

#include <stdexcept>
#include <vector>

#include "platform/byte_io.h"
#include "platform/system_error.h"
#include "webcam/base/log/app_log.h"

namespace {

constexpr int kMaxInstances = 32;

QString ErrorPair(uint32_t code) {
    return QStringLiteral("%1 (%2)").arg(code).arg(
        QString::fromStdString(platform::SystemErrorText(code)));
}

}  // namespace

const QString IoControl::kAudioTemplate =
    QStringLiteral("\\??\\ROOT#MEDIA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc201a}\\OrvoAudioDevice");
const QString IoControl::kVideoTemplate = QStringLiteral(
    "\\??\\ROOT#CAMERA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc2051}\\OrvoVideoDevice");

IoControl IoControl::OpenAudio(const QString& /*name*/) {
    return IoControl(kAudioTemplate);
}
IoControl IoControl::OpenVideo(const QString& /*name*/) {
    return IoControl(kVideoTemplate);
}

IoControl::IoControl(const QString& path_template) {
    QString path = path_template;
    // The four digits after the marker's first "#" are rewritten on each attempt; a template
    // without the marker has nothing to number.
    const qsizetype marker = path.indexOf(QStringLiteral("#0000#"));
    if (marker < 0)
        throw std::runtime_error("IoControl Invalid device ID");

    for (int instance = 0; instance < kMaxInstances; ++instance) {
        // Zero-padded to four digits, so instance 7 gives #0007#. The first instance that opens
        // wins, and 32 failed attempts, each logged with its error text, end in an exception.
        path.replace(marker + 1, 4, QStringLiteral("%1").arg(instance, 4, 10, QLatin1Char('0')));
        uint32_t error = 0;
        platform::DeviceHandle handle = platform::DeviceHandle::Open(path, &error);
        if (handle.valid()) {
            applog::Log(QStringLiteral("IoControl:CreateFileW '%1'").arg(path));
            path_ = path;
            handle_ = std::move(handle);
            return;
        }
        applog::Log(QStringLiteral("IoControl:CreateFileW '%1' Error=%2 (%3)")
                        .arg(path)
                        .arg(error)
                        .arg(QString::fromStdString(platform::SystemErrorText(error))));
    }
    throw std::runtime_error("IoControl CreateFileW Error");
}

void IoControl::WriteAudio(uint32_t param1, uint32_t param2, const uint8_t* samples, size_t length,
                           int64_t pts) {
    // Packet layout: two magic words, param1, param2, the 64-bit pts, the sample length, a zero
    // word, then the samples, all sent in one control call with the header code.
    std::vector<uint8_t> packet;
    packet.reserve(kAudioHeaderSize + length);
    platform::ByteWriter w(&packet);
    w.WriteU32(kAudioMagic);
    w.WriteU32(kAudioMagic2);
    w.WriteU32(param1);
    w.WriteU32(param2);
    w.WriteI64(pts);
    w.WriteU32(static_cast<uint32_t>(length));
    w.WriteU32(0);
    w.WriteBytes(samples, length);

    uint32_t returned = 0;
    uint32_t error = 0;
    if (!handle_.Control(kCodeHeader, packet.data(), static_cast<uint32_t>(packet.size()), nullptr,
                         0, &returned, &error)) {
        applog::Log(QStringLiteral("IoControl:DeviceIoControl Error: %1").arg(ErrorPair(error)));
    }
}

void IoControl::WriteVideo(int64_t pts, uint32_t format, uint32_t width, int32_t height,
                           const uint8_t* plane0, uint32_t stride0, const uint8_t* plane1,
                           uint32_t stride1, const uint8_t* plane2, uint32_t stride2) {
    // Control code per plane; 0 = the format has no such plane.
    uint32_t codes[3] = {0, 0, 0};
    // The format decides how many planes are sent; an unknown format sends nothing, not even the
    // header.
    switch (format) {
        case kPacked:
            codes[0] = kCodePlaneLast;
            break;
        case kTwoPlanes:
            codes[0] = kCodePlaneMore;
            codes[1] = kCodePlaneLast;
            break;
        case kThreePlanes:
            codes[0] = kCodePlaneMore;
            codes[1] = kCodePlaneMore;
            codes[2] = kCodePlaneLast;
            break;
        default:
            return;
    }
    if (height <= 0) {
        // The plane sizes would wrap around and the sends read far past the
        // caller's buffers.
        applog::Log(QStringLiteral("IoControl:WriteVideo invalid height %1").arg(height));
        return;
    }

    // Rows is 64-bit, so stride times height is computed without 32-bit overflow before being cut
    // to 32 bits. Planes 1 and 2 count half the rows: NV12 with stride 1280 and height 720 gives
    // 921600 and 460800 bytes.
    const uint64_t rows = static_cast<uint64_t>(height);
    const uint32_t sizes[3] = {
        static_cast<uint32_t>(static_cast<uint64_t>(stride0) * rows),
        codes[1] != 0 ? static_cast<uint32_t>(rows * stride1 / 2) : 0u,
        codes[2] != 0 ? static_cast<uint32_t>(rows * stride2 / 2) : 0u,
    };
    const uint8_t* planes[3] = {plane0, plane1, plane2};

    std::vector<uint8_t> header;
    header.reserve(kHeaderSize);
    platform::ByteWriter w(&header);
    w.WriteU32(format);
    w.WriteU32(sizes[0]);
    w.WriteU32(sizes[1]);
    w.WriteU32(sizes[2]);
    w.WriteI64(pts);
    w.WriteU32(width);
    w.WriteI32(height);
    w.WriteU32(stride0);
    w.WriteU32(stride1);
    w.WriteU32(stride2);
    w.WriteU32(kHeaderMagic);
    w.WriteU64(kHeaderMagic2);

    uint32_t returned = 0;
    uint32_t error = 0;
    // A failed header send is logged, but the planes are still sent.
    if (!handle_.Control(kCodeHeader, header.data(), static_cast<uint32_t>(header.size()), nullptr,
                         0, &returned, &error)) {
        applog::Log(QStringLiteral("IoControl:DeviceIoControl Error: %1").arg(ErrorPair(error)));
    }
    // Stops at the first plane without a code, so a packed frame takes one call and a three-plane
    // frame three.
    for (int i = 0; i < 3 && codes[i] != 0; ++i) {
        if (!handle_.Control(codes[i], planes[i], sizes[i], nullptr, 0, &returned, &error)) {
            applog::Log(QStringLiteral("IoControl:DeviceIoControl Data%1 Send Error: %2")
                            .arg(i)
                            .arg(ErrorPair(error)));
        }
    }
}

uint32_t IoControl::AudioStatus() {
    std::vector<uint8_t> request;
    platform::ByteWriter(&request).WriteU32(kStatusMagic);
    uint8_t reply[4] = {};
    uint32_t returned = 0;
    uint32_t error = 0;
    // The query uses the more-planes code with a 4-byte request holding the status magic. A failed
    // call and a reply shorter than 4 bytes both give kStatusFailed.
    if (!handle_.Control(kCodePlaneMore, request.data(), 4, reply, sizeof(reply), &returned,
                         &error)) {
        applog::Log(QStringLiteral("IoControl:DeviceIoControl Error: %1").arg(ErrorPair(error)));
        return kStatusFailed;
    }
    if (returned != sizeof(reply))
        return kStatusFailed;
    return platform::GetU32At(reply);
}

uint32_t IoControl::VideoStatus(uint32_t* word1, uint32_t* height, uint32_t* word3) {
    std::vector<uint8_t> request;
    platform::ByteWriter w(&request);
    w.WriteU32(kStatusMagic);
    w.WriteZeros(12);
    uint8_t reply[16] = {};
    uint32_t returned = 0;
    uint32_t error = 0;
    if (!handle_.Control(kCodeVideoStatus, request.data(), 16, reply, sizeof(reply), &returned,
                         &error)) {
        applog::Log(QStringLiteral("IoControl:DeviceIoControl Error: %1").arg(ErrorPair(error)));
        return kStatusFailed;
    }
    // The out parameters are written only when the full 16-byte reply arrives, and otherwise keep
    // the caller's values; the reply's first word is the return value.
    if (returned != sizeof(reply))
        return kStatusFailed;
    *word1 = platform::GetU32At(reply + 4);
    *height = platform::GetU32At(reply + 8);
    *word3 = platform::GetU32At(reply + 12);
    return platform::GetU32At(reply);
}

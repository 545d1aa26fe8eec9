#pragma once
// The user-mode side of the virtual camera and microphone drivers: open one
// device, write pictures or audio into it, ask whether an application reads it.
//
// VideoFrameHeader (56 bytes, control code 0x0022E000 on the camera):
//   0 format | 4 size0 | 8 size1 | 12 size2 | 16 pts (i64, 1/960000 s)
//  24 width  | 28 height (i32) | 32 stride0 | 36 stride1 | 40 stride2
//  44 magic 0xAA55E718 | 48 magic 0x000000003AB190EF (u64)
//
// AudioPacket (32 bytes + n, control code 0x0022E000 on the microphone):
//   0 magic 0x46D4088C | 4 magic 0x008386A8 | 8 param1 | 12 param2
//  16 pts (i64) | 24 n | 28 zero | 32 n bytes of PCM
//
// No lock is held here: the platform handle serialises whole calls, and a
// picture is a header call followed by its plane calls on the same handle.

#include <QString>

#include <cstddef>
#include <cstdint>

#include "platform/device_io.h"

class IoControl {
public:
    enum Code : uint32_t {
        kCodeHeader = 0x0022E000,     // frame header / audio packet
        kCodePlaneMore = 0x0022E004,  // a plane with more to follow / audio status
        kCodePlaneLast = 0x0022E008,  // the last plane of a picture
        kCodeVideoStatus = 0x0022E00C,
    };
    enum VideoFormat : uint32_t { kPacked = 0, kTwoPlanes = 1, kThreePlanes = 2 };

    static constexpr uint32_t kStatusFailed = 0xFFFFFFFF;
    static constexpr uint32_t kHeaderMagic = 0xAA55E718;
    static constexpr uint64_t kHeaderMagic2 = 0x000000003AB190EFull;
    static constexpr uint32_t kAudioMagic = 0x46D4088C;
    static constexpr uint32_t kAudioMagic2 = 0x008386A8;
    static constexpr uint32_t kStatusMagic = 0x0EAA673B;
    static constexpr size_t kHeaderSize = 56;
    static constexpr size_t kAudioHeaderSize = 32;

    static const QString kAudioTemplate;  // \??\ROOT#MEDIA#0000#{...}\OrvoAudioDevice
    static const QString kVideoTemplate;  // \??\ROOT#CAMERA#0000#{...}\OrvoVideoDevice

    // The name is accepted and ignored. Throw std::runtime_error when no
    // instance 0000..0031 opens.
    static IoControl OpenAudio(const QString& name);
    static IoControl OpenVideo(const QString& name);

    // Opens the first instance 0..31 of `path_template`, whose first "#0000#"
    // marks the instance digits. Throws std::runtime_error("IoControl Invalid
    // device ID") without a marker, "IoControl CreateFileW Error" when none opens.
    explicit IoControl(const QString& path_template);

    IoControl(IoControl&&) noexcept = default;
    IoControl& operator=(IoControl&&) noexcept = default;
    IoControl(const IoControl&) = delete;
    IoControl& operator=(const IoControl&) = delete;

    const QString& path() const { return path_; }

    void WriteAudio(uint32_t param1, uint32_t param2, const uint8_t* samples, size_t length,
                    int64_t pts);
    void WriteVideo(int64_t pts, uint32_t format, uint32_t width, int32_t height,
                    const uint8_t* plane0, uint32_t stride0, const uint8_t* plane1,
                    uint32_t stride1, const uint8_t* plane2, uint32_t stride2);

    // The status word (non-zero while an application reads the device), or
    // kStatusFailed.
    uint32_t AudioStatus();
    // As AudioStatus; the out values are written only on success.
    uint32_t VideoStatus(uint32_t* word1, uint32_t* height, uint32_t* word3);

private:
    QString path_;
    platform::DeviceHandle handle_;
};

/*
 * Forwards the sessions manager's two status queries and two writes to a pair of IoControl
 * handles, one for audio and one for video. The device manager is declared first, so its check of
 * the installed devices runs before either handle opens.
 */
#include "webcam/sessions/session_devices.h"

IoControlDevices::IoControlDevices(const QString& program_folder)
    : device_manager_(program_folder),
      audio_(IoControl::OpenAudio(QStringLiteral("not-used-for-now"))),
      video_(IoControl::OpenVideo(QStringLiteral("not-used"))) {}

uint32_t IoControlDevices::VideoStatus(uint32_t* word1, uint32_t* height, uint32_t* word3) {
    return video_.VideoStatus(word1, height, word3);
}

uint32_t IoControlDevices::AudioStatus() {
    return audio_.AudioStatus();
}

void IoControlDevices::WriteVideo(int64_t timestamp, uint32_t format, uint32_t width,
                                  uint32_t height, const uint8_t* plane0, uint32_t stride0,
                                  const uint8_t* plane1, uint32_t stride1, const uint8_t* plane2,
                                  uint32_t stride2) {
    // The device handle takes the height as int32_t; heights above INT32_MAX would wrap to
    // negative.
    video_.WriteVideo(timestamp, format, width, static_cast<int32_t>(height), plane0, stride0,
                      plane1, stride1, plane2, stride2);
}

void IoControlDevices::WriteAudio(uint32_t param1, uint32_t param2, const uint8_t* samples,
                                  uint64_t length, int64_t timestamp) {
    // The length is narrowed to size_t, which truncates on targets where size_t is 32 bits.
    audio_.WriteAudio(param1, param2, samples, static_cast<size_t>(length), timestamp);
}

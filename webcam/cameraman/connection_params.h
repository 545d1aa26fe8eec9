#pragma once
// The parameter record of one web session and one received packet waiting for
// the command worker.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace cameraman {

struct SConnectionParams {
    QString pwd;
    int32_t enc_type = 0;  // 0 none, 1 H.264, 2 H.265, 3 MJPEG
    int32_t ffov_net_protocol_type = 1;
    bool force = false;  // disconnect_all: take the camera over from other clients
    int32_t prot_ver = 0;
    uint16_t sync_port = 0;
    uint64_t start_timestamp = 0;  // the camera's "sync_timescale"
    uint32_t video_width = 0;
    uint32_t video_height = 0;
    uint32_t video_bitrate_max_kbps = 0;
    uint32_t video_bitrate_min_kbps = 0;
    uint32_t audio_bitrate_kbps = 0;
    uint32_t status_id = 6;
    int32_t streaming_interface = 0;
    QString firmware_version;
    QString serial_number;
    int32_t streaming = 0;  // never filled by any answer
    int32_t recording = 0;
    uint64_t features = 0;
    bool uvc_mode = false;
    bool ndi_mode = false;
    bool srt_mode = false;
    uint16_t mvtp_pgm_port = 0;

    // Empties the strings, sets the two fixed fields and zeroes the rest.
    void Reset();

    bool AnyModeOn() const { return uvc_mode || ndi_mode || srt_mode; }
};

// Whether two records ask the camera for the same picture: sizes, the three
// bit rates and the encoder.
bool SameVideoFormat(const SConnectionParams& a, const SConnectionParams& b);

struct SCameraAnswer {
    bool result = true;
    uint32_t error_code = 0;
    QString error_description;
    QByteArray data;
};

}  // namespace cameraman

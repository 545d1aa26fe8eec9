#pragma once
// The probe's command line.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace probe {

struct ProbeOptions {
    QString host;
    uint16_t port = 0;
    int kind = 0;  // 0 camera, 1 multicam hub, 2 broadcaster
    QString password;
    bool disconnect_all = false;
    int resolution = 1;  // 480p
    bool hevc = false;
    bool start_session = false;
    int stop_after_ms = -1;  // -1: run until SIGINT/SIGTERM
    // The media side, once the web session has started; both need
    // start_session and local_address.
    bool receive = false;  // the MVTP receiver
    bool sync = false;     // the clock sync and its model
    QString local_address;
    // Decode what --receive delivers; the files keep the decoded media.
    bool decode = false;
    QString y4m_path;
    QString wav_path;
    // The sessions manager as the tray program builds it (stream_probe.h).
    bool stream = false;
};

enum class ParseResult { kOk, kHelp, kError };

// Parses the arguments (without the program name). kError leaves a message
// in `error`; kHelp leaves the usage text there.
ParseResult ParseProbeOptions(const QStringList& arguments, ProbeOptions& options, QString& error);

}  // namespace probe

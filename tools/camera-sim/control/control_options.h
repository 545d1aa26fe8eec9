#pragma once
// What the simulated camera does on its control channel, chosen on the
// command line.

#include <QCommandLineParser>
#include <QHostAddress>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>

namespace camsim {

struct SimFailure {
    int code = 0;
    QString description;
};

struct ControlOptions {
    QHostAddress listen_address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 0;  // 0: the system picks one; "listening PORT" tells which
    int kind = 0;      // 0 camera, 1 multicam hub, 2 broadcaster
    QString password;  // empty: any password is accepted
    bool uvc_mode = false;
    bool ndi_mode = false;
    bool srt_mode = false;
    // Command name -> the error every answer to it carries.
    QMap<QString, SimFailure> failures;
    // Only this encoder is accepted; another gets error 89 with it as
    // "actual_enc_type".
    std::optional<int> wanted_enc_type;
    int busy_tries = 0;  // broadcaster: answer authorize with 101 this many times
    bool silent_ping = false;
    int drop_after_ms = 0;  // abort a connection this long after its handshake
    int drop_count = 0;     // how many connections to drop; 0: every one
    QString notification;   // "will_shutdown" or "should_disconnect"
    int notify_after_ms = 1000;
    int garbage_after_ms = -1;  // send undecodable packets this long after the handshake
    // Flood the client with small well-formed packets from this long after the
    // handshake on, as fast as the connection takes them (-1: never).
    int flood_after_ms = -1;
    quint16 mvtp_port = 9012;
    quint16 sync_port = 9013;
    quint64 sync_timescale = 960000;
    QString serial;  // default per kind
    QString firmware_version = QStringLiteral("1.8.0");
    int protocol_version = 2;  // -1: the authorize answer leaves it out
};

// Adds the control options to a parser, so the program can add its media
// options next to them.
void AddControlOptions(QCommandLineParser& parser);

// Reads the parsed values; false with a message on a bad value.
bool ReadControlOptions(const QCommandLineParser& parser, ControlOptions& options, QString& error);

}  // namespace camsim

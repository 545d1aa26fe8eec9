/*
 * Turns the parsed command line into ControlOptions: AddControlOptions registers the flags, and
 * ReadControlOptions, run after the parser has processed the arguments, reads them one by one into
 * a ControlOptions that already holds its defaults. An option left unset keeps its default. The
 * first bad value stops reading, puts a message in error and returns false, so fields after it are
 * left as they were. The helpers share one rule: when their flag is absent they return true
 * without touching their output.
 */
#include "tools/camera-sim/control/control_options.h"

#include <cmath>

namespace camsim {
namespace {

// Reads an integer flag into out only when it parses and lies in [min, max], both ends included;
// for example "--kind 3" fails with "--kind wants a number from 0 to 2", and "--kind x" fails the
// same way because toInt reports it as not a number.
bool ReadInt(const QCommandLineParser& parser, const char* name, int min, int max, int& out,
             QString& error) {
    if (!parser.isSet(QLatin1String(name)))
        return true;
    bool ok = false;
    const int value = parser.value(QLatin1String(name)).toInt(&ok);
    // On failure out is left unchanged, so the caller's default survives even though reading
    // stops.
    if (!ok || value < min || value > max) {
        error = QStringLiteral("--%1 wants a number from %2 to %3").arg(name).arg(min).arg(max);
        return false;
    }
    out = value;
    return true;
}

// Reads a flag given in seconds, fractions allowed, and stores it as whole milliseconds;
// "--drop-after 1.5" gives 1500, and 0.0004 rounds to 0.
bool ReadSeconds(const QCommandLineParser& parser, const char* name, int& out_ms, QString& error) {
    if (!parser.isSet(QLatin1String(name)))
        return true;
    bool ok = false;
    const double seconds = parser.value(QLatin1String(name)).toDouble(&ok);
    // The negated comparison also rejects NaN, which fails every comparison; the 86400-second
    // ceiling keeps the product (at most 86400000 ms) inside an int.
    if (!ok || !(seconds >= 0.0) || seconds > 86400.0) {
        error = QStringLiteral("--%1 wants seconds from 0 to 86400").arg(name);
        return false;
    }
    out_ms = static_cast<int>(std::lround(seconds * 1000.0));
    return true;
}

// Seeds the temporary with the current port, so an unset flag leaves defaults such as 9012 or 9013
// in place; the 0..65535 range makes the narrowing cast lossless.
bool ReadPort(const QCommandLineParser& parser, const char* name, quint16& out, QString& error) {
    int value = out;
    if (!ReadInt(parser, name, 0, 65535, value, error))
        return false;
    out = static_cast<quint16>(value);
    return true;
}

}  // namespace

void AddControlOptions(QCommandLineParser& parser) {
    parser.addOptions({
        {"listen", "Address to listen on (default 127.0.0.1).", "address"},
        {"port", "Control port; 0 picks a free one (default 0).", "port"},
        {"kind", "0 camera, 1 multicam hub, 2 broadcaster (default 0).", "kind"},
        {"password", "The password authorize must carry (default: any).", "password"},
        {"uvc", "Report UVC mode on."},
        {"ndi", "Report NDI mode on."},
        {"srt", "Report SRT mode on."},
        {"fail", "Answer COMMAND with error CODE (repeatable).", "command=code[:text]"},
        {"want-enc", "Accept only this enc_type; others get error 89.", "enc"},
        {"busy-tries", "Broadcaster: answer authorize with 101 this many times.", "n"},
        {"silent-ping", "Never answer ping."},
        {"drop-after", "Drop each connection this long after its handshake.", "seconds"},
        {"drop-count", "Drop only the first N connections (default: all).", "n"},
        {"notify", "Send will_shutdown or should_disconnect.", "which"},
        {"notify-after", "Seconds after the handshake for --notify (default 1).", "seconds"},
        {"garbage-after", "Send undecodable packets this long after the handshake.", "seconds"},
        {"flood-after", "Flood small packets from this long after the handshake on.", "seconds"},
        {"mvtp-port", "MVTP port named in start_web_session_result (default 9012).", "port"},
        {"sync-port", "Clock-sync port named in start_web_session_result (default 9013).", "port"},
        {"sync-timescale", "\"sync_timescale\" of start_web_session_result (default 960000).", "n"},
        {"serial", "Serial number reported by get_settings.", "serial"},
        {"firmware", "Firmware version reported by get_settings.", "version"},
        {"protocol-version", "protocol_version of authorize_result; -1 leaves it out (default 2).",
         "n"},
    });
}

bool ReadControlOptions(const QCommandLineParser& parser, ControlOptions& options, QString& error) {
    // QHostAddress parses the text itself; anything it cannot read, such as a host name, leaves it
    // null and is refused.
    if (parser.isSet("listen")) {
        options.listen_address = QHostAddress(parser.value("listen"));
        if (options.listen_address.isNull()) {
            error = QStringLiteral("--listen wants an IP address");
            return false;
        }
    }
    if (!ReadPort(parser, "port", options.port, error))
        return false;
    if (!ReadInt(parser, "kind", 0, 2, options.kind, error))
        return false;
    // An unset flag yields an empty string here, which the server treats as accepting any
    // password.
    options.password = parser.value("password");
    options.uvc_mode = parser.isSet("uvc");
    options.ndi_mode = parser.isSet("ndi");
    options.srt_mode = parser.isSet("srt");
    // Each --fail entry splits at the first '=' and then at the first ':' after it.
    // "authorize=2:Unauthorized" maps authorize to code 2 with that text; "ping=5" maps ping to
    // code 5 with the description "error 5".
    for (const QString& entry : parser.values("fail")) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        // A missing '=' (-1) or an empty command name (0) is refused.
        if (eq <= 0) {
            error = QStringLiteral("--fail wants command=code[:text]");
            return false;
        }
        const QString rest = entry.mid(eq + 1);
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        bool ok = false;
        SimFailure failure;
        failure.code = (colon < 0 ? rest : rest.left(colon)).toInt(&ok);
        if (!ok || failure.code < 0) {
            error = QStringLiteral("--fail wants a non-negative error code");
            return false;
        }
        failure.description =
            colon < 0 ? QStringLiteral("error %1").arg(failure.code) : rest.mid(colon + 1);
        // QMap::insert replaces an existing key, so when the same command is given twice the later
        // entry wins.
        options.failures.insert(entry.left(eq), failure);
    }
    // Checked here rather than left to ReadInt so that wanted_enc_type stays empty when the flag
    // is absent; otherwise it would be set to the local default of 0.
    if (parser.isSet("want-enc")) {
        int enc = 0;
        if (!ReadInt(parser, "want-enc", 0, 3, enc, error))
            return false;
        options.wanted_enc_type = enc;
    }
    if (!ReadInt(parser, "busy-tries", 0, 1000000, options.busy_tries, error))
        return false;
    options.silent_ping = parser.isSet("silent-ping");
    if (!ReadSeconds(parser, "drop-after", options.drop_after_ms, error))
        return false;
    if (!ReadInt(parser, "drop-count", 0, 1000000, options.drop_count, error))
        return false;
    if (parser.isSet("notify")) {
        options.notification = parser.value("notify");
        if (options.notification != QLatin1String("will_shutdown") &&
            options.notification != QLatin1String("should_disconnect")) {
            error = QStringLiteral("--notify wants will_shutdown or should_disconnect");
            return false;
        }
    }
    if (!ReadSeconds(parser, "notify-after", options.notify_after_ms, error))
        return false;
    // Read through a local so the default of -1, meaning never, is overwritten only when the flag
    // is given; the same goes for --flood-after below.
    if (parser.isSet("garbage-after")) {
        int ms = 0;
        if (!ReadSeconds(parser, "garbage-after", ms, error))
            return false;
        options.garbage_after_ms = ms;
    }
    if (parser.isSet("flood-after")) {
        int ms = 0;
        if (!ReadSeconds(parser, "flood-after", ms, error))
            return false;
        options.flood_after_ms = ms;
    }
    if (!ReadPort(parser, "mvtp-port", options.mvtp_port, error))
        return false;
    if (!ReadPort(parser, "sync-port", options.sync_port, error))
        return false;
    if (parser.isSet("sync-timescale")) {
        bool ok = false;
        options.sync_timescale = parser.value("sync-timescale").toULongLong(&ok);
        if (!ok) {
            error = QStringLiteral("--sync-timescale wants an unsigned number");
            return false;
        }
    }
    if (parser.isSet("serial"))
        options.serial = parser.value("serial");
    if (parser.isSet("firmware"))
        options.firmware_version = parser.value("firmware");
    // -1 is allowed here because it tells the authorize answer to leave protocol_version out.
    if (!ReadInt(parser, "protocol-version", -1, 1000000, options.protocol_version, error)) {
        return false;
    }
    return true;
}

}  // namespace camsim

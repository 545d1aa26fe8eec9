/*
 * Turns the probe's command-line arguments into ProbeOptions and checks how the options combine.
 * Each argument is read in turn, either as --name=value or as --name followed by its value in the
 * next argument; two helper lambdas decide which of these forms an option accepts. A bad value
 * returns kError at once with a message in error, and --help returns kHelp with the usage text
 * there. The required options and the dependencies between options are checked only after the
 * whole list is read, in a fixed order, so the first broken rule is the one reported.
 */
#include "tools/probe/probe_options.h"

#include <QHostAddress>

#include <cmath>

#include "tools/probe/connect_params.h"

namespace probe {
namespace {

// Used as the error text for --help and appended to the message for a missing --host or --port;
// its lines describe the same dependencies the checks at the end of ParseProbeOptions enforce.
const char kUsage[] =
    "usage: orvo-probe --host ADDRESS --port PORT [options]\n"
    "  --host ADDRESS       camera address\n"
    "  --port PORT          camera control port\n"
    "  --kind 0|1|2         camera, multicam hub, broadcaster (default 0)\n"
    "  --password TEXT      camera password\n"
    "  --disconnect-all     take the camera over from other clients\n"
    "  --resolution NAME    360p|480p|540p|720p|1080p|2160p (default 480p)\n"
    "  --hevc               ask for H.265\n"
    "  --start-session      ask for a web session whenever connected\n"
    "  --stop-after SECONDS stop the session, disconnect and exit\n"
    "  --receive            receive the web session's MVTP stream\n"
    "  --sync               synchronise with the camera clock\n"
    "  --local-address ADDR this machine's address towards the camera\n"
    "                       (--receive and --sync need it and --start-session)\n"
    "  --decode             decode the received media (needs --receive)\n"
    "  --y4m FILE           save the decoded pictures (needs --decode)\n"
    "  --wav FILE           save the decoded audio (needs --decode)\n"
    "  --stream             run the camera as the tray program does: sessions manager,\n"
    "                       virtual devices through orvo-devhost, idle animation; it\n"
    "                       streams while an application reads the devices (needs\n"
    "                       --local-address; takes --kind --password --hevc\n"
    "                       --disconnect-all --stop-after)\n";

}  // namespace

// Options not given keep whatever the caller's ProbeOptions already holds, and an option given
// twice keeps its last value; options may be partly filled when kError or kHelp returns.
ParseResult ParseProbeOptions(const QStringList& arguments, ProbeOptions& options, QString& error) {
    // Only presence is checked at the end, because --host and --port already reject bad values as
    // they are read.
    bool have_host = false;
    bool have_port = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString name = arguments[i];
        QString value;
        bool inline_value = false;
        // Only arguments starting with -- are split, at the first '=': --password=a=b gives name
        // --password and value a=b, while -h=1 stays whole and is reported as unknown.
        const qsizetype eq = name.indexOf(QLatin1Char('='));
        if (name.startsWith(QLatin1String("--")) && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            inline_value = true;
        }
        // With an inline value nothing more is consumed; otherwise the next argument is taken
        // whatever it looks like, so --password --hevc sets the password to --hevc, and an option
        // that is the last argument fails.
        const auto take_value = [&]() -> bool {
            if (inline_value)
                return true;
            if (i + 1 >= arguments.size()) {
                error = QStringLiteral("%1 needs a value").arg(name);
                return false;
            }
            value = arguments[++i];
            return true;
        };
        // Flags accept only the bare form, so --hevc=1 is an error rather than being read as true.
        const auto no_value = [&]() -> bool {
            if (!inline_value)
                return true;
            error = QStringLiteral("%1 takes no value").arg(name);
            return false;
        };

        // Returns as soon as it is met: later arguments are not parsed and the final checks do not
        // run, though an error in an earlier argument has already returned kError.
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            error = QLatin1String(kUsage);
            return ParseResult::kHelp;
        } else if (name == QLatin1String("--host")) {
            if (!take_value())
                return ParseResult::kError;
            if (value.isEmpty()) {
                error = QStringLiteral("--host needs an address");
                return ParseResult::kError;
            }
            options.host = value;
            have_host = true;
        } else if (name == QLatin1String("--port")) {
            if (!take_value())
                return ParseResult::kError;
            bool ok = false;
            const int port = value.toInt(&ok);
            // toInt fails both on non-numbers and on text beyond int, so both get the same range
            // message.
            if (!ok || port < 1 || port > 65535) {
                error = QStringLiteral("--port wants 1..65535");
                return ParseResult::kError;
            }
            options.port = static_cast<uint16_t>(port);
            have_port = true;
        } else if (name == QLatin1String("--kind")) {
            if (!take_value())
                return ParseResult::kError;
            bool ok = false;
            const int kind = value.toInt(&ok);
            if (!ok || kind < 0 || kind > 2) {
                error = QStringLiteral("--kind wants 0, 1 or 2");
                return ParseResult::kError;
            }
            options.kind = kind;
        } else if (name == QLatin1String("--password")) {
            if (!take_value())
                return ParseResult::kError;
            options.password = value;
        } else if (name == QLatin1String("--disconnect-all")) {
            if (!no_value())
                return ParseResult::kError;
            options.disconnect_all = true;
        } else if (name == QLatin1String("--resolution")) {
            if (!take_value())
                return ParseResult::kError;
            const std::optional<int> resolution = ResolutionFromName(value);
            if (!resolution) {
                error = QStringLiteral("--resolution wants 360p, 480p, 540p, 720p, 1080p or 2160p");
                return ParseResult::kError;
            }
            options.resolution = *resolution;
        } else if (name == QLatin1String("--hevc")) {
            if (!no_value())
                return ParseResult::kError;
            options.hevc = true;
        } else if (name == QLatin1String("--start-session")) {
            if (!no_value())
                return ParseResult::kError;
            options.start_session = true;
        } else if (name == QLatin1String("--stop-after")) {
            if (!take_value())
                return ParseResult::kError;
            bool ok = false;
            const double seconds = value.toDouble(&ok);
            // Up to a day: QTimer counts milliseconds in an int.
            if (!ok || !(seconds >= 0.0) || seconds > 86400.0) {
                error = QStringLiteral("--stop-after wants seconds from 0 to 86400");
                return ParseResult::kError;
            }
            // Rounded to the nearest millisecond: 1.5 gives 1500 and 0.0004 gives 0, and 0 still
            // differs from the default -1.
            options.stop_after_ms = static_cast<int>(std::lround(seconds * 1000.0));
        } else if (name == QLatin1String("--receive")) {
            if (!no_value())
                return ParseResult::kError;
            options.receive = true;
        } else if (name == QLatin1String("--sync")) {
            if (!no_value())
                return ParseResult::kError;
            options.sync = true;
        } else if (name == QLatin1String("--local-address")) {
            if (!take_value())
                return ParseResult::kError;
            // QHostAddress parses only literal IPv4 or IPv6 addresses, so a host name is rejected
            // here, unlike --host.
            if (QHostAddress(value).isNull()) {
                error = QStringLiteral("--local-address wants an IP address");
                return ParseResult::kError;
            }
            options.local_address = value;
        } else if (name == QLatin1String("--stream")) {
            if (!no_value())
                return ParseResult::kError;
            options.stream = true;
        } else if (name == QLatin1String("--decode")) {
            if (!no_value())
                return ParseResult::kError;
            options.decode = true;
        } else if (name == QLatin1String("--y4m") || name == QLatin1String("--wav")) {
            if (!take_value())
                return ParseResult::kError;
            if (value.isEmpty()) {
                error = QStringLiteral("%1 needs a file name").arg(name);
                return ParseResult::kError;
            }
            (name == QLatin1String("--y4m") ? options.y4m_path : options.wav_path) = value;
        } else {
            // Quotes the whole original argument, so --bogus=1 is reported with its value.
            error = QStringLiteral("unknown argument '%1'").arg(arguments[i]);
            return ParseResult::kError;
        }
    }
    // These checks run only after every argument is read, so the order of options on the command
    // line does not matter.
    if (!have_host || !have_port) {
        error = QStringLiteral("--host and --port are required\n") + QLatin1String(kUsage);
        return ParseResult::kError;
    }
    // Passing this check with --start-session and --local-address still fails the --stream check
    // below when --stream is also given.
    if ((options.receive || options.sync) &&
        (!options.start_session || options.local_address.isEmpty())) {
        error = QStringLiteral("--receive and --sync need --start-session and --local-address");
        return ParseResult::kError;
    }
    if (options.stream && (options.local_address.isEmpty() || options.start_session ||
                           options.receive || options.sync || options.decode)) {
        error = QStringLiteral(
            "--stream needs --local-address and goes without --start-session, --receive, "
            "--sync and --decode");
        return ParseResult::kError;
    }
    if (options.decode && !options.receive) {
        error = QStringLiteral("--decode needs --receive");
        return ParseResult::kError;
    }
    // An empty file name cannot reach here, since --y4m and --wav reject it when read.
    if ((!options.y4m_path.isEmpty() || !options.wav_path.isEmpty()) && !options.decode) {
        error = QStringLiteral("--y4m and --wav need --decode");
        return ParseResult::kError;
    }
    return ParseResult::kOk;
}

}  // namespace probe

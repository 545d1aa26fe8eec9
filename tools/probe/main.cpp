// orvo-probe: a support engineer's look at a camera's control channel.
// Connects, authorises, optionally runs a web session and receives its media
// (--receive, decoded with --decode) or follows the camera clock (--sync), and prints every event
// as one JSON object per line on standard output.
//
// Exit codes: 0 after --stop-after (or SIGINT/SIGTERM), 2 on bad arguments.

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <exception>

#include "platform/termination.h"
#include "tools/probe/browse_probe.h"
#include "tools/probe/event_printer.h"
#include "tools/probe/probe.h"
#include "tools/probe/probe_options.h"
#include "tools/probe/stream_probe.h"

namespace {

QHostAddress Resolve(const QString& host) {
    const QHostAddress literal(host);
    if (!literal.isNull())
        return literal;
    const QHostInfo info = QHostInfo::fromName(host);
    return info.addresses().isEmpty() ? QHostAddress() : info.addresses().first();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvo-probe"));

    probe::ProbeOptions options;
    QString message;
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (probe::WantsBrowse(arguments))
        return probe::RunBrowse(app, arguments);
    switch (probe::ParseProbeOptions(arguments, options, message)) {
        case probe::ParseResult::kHelp:
            std::fputs(qPrintable(message), stdout);
            return 0;
        case probe::ParseResult::kError:
            std::fprintf(stderr, "orvo-probe: %s\n", qPrintable(message));
            return 2;
        case probe::ParseResult::kOk:
            break;
    }
    const QHostAddress address = Resolve(options.host);
    if (address.isNull()) {
        std::fprintf(stderr, "orvo-probe: cannot resolve '%s'\n", qPrintable(options.host));
        return 2;
    }

    probe::EventPrinter printer(stdout);
    if (options.stream)
        return probe::RunStreamProbe(app, options, address, printer);
    probe::Probe probe(options, address, printer);

    QSocketNotifier termination(platform::TerminationSignalFd(), QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    if (options.stop_after_ms >= 0) {
        QTimer::singleShot(options.stop_after_ms, &app, &QCoreApplication::quit);
    }

    probe.Start();
    app.exec();
    probe.Shutdown();
    return 0;
}

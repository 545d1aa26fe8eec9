// orvo-camera-sim: a stand-in for an Orvo camera on the local machine, for
// tests and for trying the tray program or orvo-probe without a device.
//
// Standard output, one line each, flushed at once:
//   listening PORT        the control service is ready
//   open ID PEER          a client connected
//   recv ID JSON          a command as received
//   note ID TEXT          something the camera did on its own
//   closed ID             the connection ended

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <exception>
#include <memory>

#include "platform/termination.h"
#include "tools/camera-sim/control/control_options.h"
#include "tools/camera-sim/control/control_server.h"

namespace {

void PrintLine(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvo-camera-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A simulated Orvo camera."));
    parser.addHelpOption();
    camsim::AddControlOptions(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "orvo-camera-sim: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "orvo-camera-sim: unexpected argument '%s'\n",
                     qPrintable(parser.positionalArguments().first()));
        return 2;
    }
    camsim::ControlOptions options;
    QString error;
    if (!camsim::ReadControlOptions(parser, options, error)) {
        std::fprintf(stderr, "orvo-camera-sim: %s\n", qPrintable(error));
        return 2;
    }

    std::unique_ptr<camsim::ControlServer> server;
    try {
        server = std::make_unique<camsim::ControlServer>(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvo-camera-sim: %s\n", e.what());
        return 1;
    }
    QObject::connect(server.get(), &camsim::ControlServer::connectionOpened,
                     [](int id, const QString& peer) {
                         PrintLine(QStringLiteral("open %1 %2").arg(id).arg(peer));
                     });
    QObject::connect(
        server.get(), &camsim::ControlServer::commandReceived,
        [](int id, const QByteArray& payload) {
            PrintLine(QStringLiteral("recv %1 %2").arg(id).arg(QString::fromUtf8(payload)));
        });
    QObject::connect(server.get(), &camsim::ControlServer::eventNoted,
                     [](int id, const QString& what) {
                         PrintLine(QStringLiteral("note %1 %2").arg(id).arg(what));
                     });
    QObject::connect(server.get(), &camsim::ControlServer::connectionClosed,
                     [](int id) { PrintLine(QStringLiteral("closed %1").arg(id)); });
    if (!server->Start(error)) {
        std::fprintf(stderr, "orvo-camera-sim: cannot listen: %s\n", qPrintable(error));
        return 1;
    }

    QSocketNotifier termination(platform::TerminationSignalFd(), QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    PrintLine(QStringLiteral("listening %1").arg(server->serverPort()));
    const int rc = app.exec();
    server.reset();
    return rc;
}

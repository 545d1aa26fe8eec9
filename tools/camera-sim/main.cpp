// orvo-camera-sim: a stand-in for an Orvo camera on the local machine, for
// tests and for trying the tray program or orvo-probe without a device.
//
// Standard output, one line each, flushed at once:
//   listening PORT        the control service is ready
//   open ID PEER          a client connected
//   recv ID JSON          a command as received
//   note ID TEXT          something the camera did on its own
//   closed ID             the connection ended
//   mvtp PORT             the MVTP sender's UDP port (unless --no-media)
//   sync PORT             the clock's UDP port (unless --no-media)
//   encode WxH KBPS       the encoder follows a web session's format (--source encode)
//   announced NAME        the DNS-SD announcement is up (--announce)
//   reannounced ...       SIGUSR1 re-read the --txt-file
//   mvtp-stats ...        at exit: what the MVTP link did (unless --no-media)

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cstdio>
#include <exception>
#include <memory>

#include "platform/termination.h"
#include "tools/camera-sim/announce/announcer.h"
#include "tools/camera-sim/control/control_options.h"
#include "tools/camera-sim/control/control_server.h"
#include "tools/camera-sim/media_options.h"
#include "webcam/base/host_clock.h"

namespace {

void PrintLine(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// A web session asks for a picture size and bit rate; the encoder follows
// from the next MVTP connection on (the receiver connects anew for it).
void FollowSessionFormat(camera_sim::CMvtpSender* sender, int id, const QByteArray& payload) {
    const QJsonObject command = QJsonDocument::fromJson(payload).object();
    const QString name = command.value(QStringLiteral("command")).toString();
    if (name != QLatin1String("start_web_session") &&
        name != QLatin1String("start_composite_session"))
        return;
    const int width = command.value(QStringLiteral("video_width")).toInt();
    const int height = command.value(QStringLiteral("video_height")).toInt();
    const int kbps = command.value(QStringLiteral("video_bitrate_max_kbps")).toInt();
    if (width < 16 || height < 16 || width > 7680 || height > 4320 || width % 2 != 0 ||
        height % 2 != 0 || kbps <= 0 || kbps > 100000) {
        PrintLine(QStringLiteral("note %1 format %2x%3 %4 kbit/s refused, encoder unchanged")
                      .arg(id)
                      .arg(width)
                      .arg(height)
                      .arg(kbps));
        return;
    }
    sender->SetEncodedFormat(width, height, static_cast<uint32_t>(kbps));
    PrintLine(QStringLiteral("encode %1x%2 %3").arg(width).arg(height).arg(kbps));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvo-camera-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A simulated Orvo camera."));
    parser.addHelpOption();
    camsim::AddControlOptions(parser);
    camsim::AddMediaOptions(parser);
    camsim::AddAnnounceOptions(parser);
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
    camsim::MediaOptions media;
    camsim::AnnounceOptions announce;
    if (!camsim::ReadControlOptions(parser, options, error) ||
        !camsim::ReadMediaOptions(parser, media, error) ||
        !camsim::ReadAnnounceOptions(parser, announce, error)) {
        std::fprintf(stderr, "orvo-camera-sim: %s\n", qPrintable(error));
        return 2;
    }

    // The media side binds first so that start_web_session_result names the
    // ports it really got when 0 asked the system to pick.
    std::unique_ptr<camera_sim::CMvtpSender> sender;
    std::unique_ptr<camera_sim::SyncResponder> clock;
    if (media.enabled) {
        const std::string bind_address = options.listen_address.toString().toStdString();
        media.mvtp.bind_address = bind_address;
        media.mvtp.port = options.mvtp_port;
        media.sync.bind_address = bind_address;
        media.sync.port = options.sync_port;
        try {
            clock = std::make_unique<camera_sim::SyncResponder>(media.sync);
            if (media.camera_clock) {
                // The sender reads the very clock the sync port answers with.
                auto host = std::make_shared<HostClock>();
                camera_sim::SyncResponder* camera = clock.get();
                media.mvtp.camera_ticks_now = [host, camera] {
                    return camera->CameraTicksAt(host->now());
                };
            }
            sender = std::make_unique<camera_sim::CMvtpSender>(media.mvtp);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "orvo-camera-sim: %s\n", e.what());
            return 1;
        }
        options.mvtp_port = sender->port();
        options.sync_port = clock->port();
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
    if (sender && media.follow_session_format) {
        camera_sim::CMvtpSender* mvtp = sender.get();
        QObject::connect(
            server.get(), &camsim::ControlServer::commandReceived,
            [mvtp](int id, const QByteArray& payload) { FollowSessionFormat(mvtp, id, payload); });
    }
    if (!server->Start(error)) {
        std::fprintf(stderr, "orvo-camera-sim: cannot listen: %s\n", qPrintable(error));
        return 1;
    }

    QSocketNotifier termination(platform::TerminationSignalFd(), QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    if (sender) {
        PrintLine(QStringLiteral("mvtp %1").arg(sender->port()));
        PrintLine(QStringLiteral("sync %1").arg(clock->port()));
    }
    PrintLine(QStringLiteral("listening %1").arg(server->serverPort()));
    std::unique_ptr<camsim::AnnouncementRunner> announcement;
    try {
        announcement = camsim::StartAnnouncement(announce, options.kind, server->serverPort(),
                                                 [](const QString& line) { PrintLine(line); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvo-camera-sim: %s\n", e.what());
        return 1;
    }
    const int rc = app.exec();
    announcement.reset();
    server.reset();
    if (sender) {
        // So a test can tell its lossy link really lost something.
        const camera_sim::MvtpSenderStats stats = sender->stats();
        PrintLine(QStringLiteral("mvtp-stats video=%1 audio=%2 dropped=%3 resent=%4")
                      .arg(stats.video_frames_sent)
                      .arg(stats.audio_frames_sent)
                      .arg(stats.dropped)
                      .arg(stats.packets_resent));
    }
    // The sender reads the camera clock until it is gone.
    sender.reset();
    clock.reset();
    return rc;
}

// Process entry of the tray program.

#include <QApplication>
#include <QFont>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QtDebug>

#include <exception>
#include <memory>
#include <optional>

#include "platform/crash_reporting.h"
#include "platform/termination.h"
#include "webcam/app/message_box.h"
#include "webcam/app/real_parts.h"
#include "webcam/app/single_instance_guard.h"
#include "webcam/app/virtual_camera.h"
#include "webcam/base/program_identity.h"

namespace {

void StartCrashReporting() {
    platform::CrashReportingOptions options;
    options.handler_path = "./Orvo Crash Reporter";
    options.database_dir = program::DataFolder().toStdString();
    options.metrics_dir = options.database_dir;
    options.annotations = {{"version", program::kVersion}};
    options.arguments = {"--no-rate-limit"};
    // Start-up goes on whether or not the handler program runs.
    platform::StartCrashReporting(options);
}

}  // namespace

int main(int argc, char* argv[]) {
    StartCrashReporting();

    // Qt 6 always scales for high DPI; the two Qt 5 attributes the program
    // used to set are gone.
    auto app = std::make_unique<QApplication>(argc, argv);
    auto font = std::make_unique<QFont>();
    font->setPointSize(9);
    QApplication::setFont(*font);

    auto instance = std::make_unique<SingleInstanceGuard>();
    if (instance->already_running()) {
        qDebug() << "Already running";
        instance.reset();
        font.reset();
        app.reset();
        return 1;
    }

    QCoreApplication::setOrganizationName(QLatin1String(program::kOrganizationName));
    QCoreApplication::setApplicationName(QLatin1String(program::kApplicationName));
    QApplication::setQuitOnLastWindowClosed(false);

    // SIGTERM/SIGINT end the event loop, so shutdown runs as after "Exit".
    QSocketNotifier termination(platform::TerminationSignalFd(), QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, app.get(),
                     [] { QCoreApplication::quit(); });

    int result = 0;
    std::unique_ptr<QVirtualCamera> controller;
    try {
        controller = std::make_unique<QVirtualCamera>(RealParts());
        result = QApplication::exec();
    } catch (const std::exception& e) {
        const QString message = QString::fromLocal8Bit(e.what());
        msgbox::MakeErrorBox(QLatin1String(program::kProductName), message)->exec();
        result = 0;
    }
    controller.reset();
    instance.reset();
    font.reset();
    app.reset();
    return result;
}

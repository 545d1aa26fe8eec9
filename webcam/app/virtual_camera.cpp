#include "webcam/app/virtual_camera.h"

#include <QCoreApplication>
#include <QSslSocket>
#include <QThread>

#include <stdexcept>

#include "webcam/base/log/app_log.h"
#include "webcam/base/program_identity.h"

namespace {
const char kClass[] = "QVirtualCamera";
}

QVirtualCamera::QVirtualCamera()
    : data_folder_(program::DataFolder()), logger_(data_folder_), log_registration_(logger_) {
    applog::Log(applog::Timed(kClass, "QVirtualCamera", QStringLiteral("+")));

    device_manager_.emplace(QCoreApplication::applicationDirPath());
    audio_device_.emplace(IoControl::OpenAudio(QStringLiteral("not-used-for-now")));
    video_device_.emplace(IoControl::OpenVideo(QStringLiteral("not-used")));

    applog::Log(QStringLiteral("%1 application dir=%2").arg(QLatin1String(kClass), data_folder_));
    applog::Log(QStringLiteral("SSl version=%1 buildVersion=%2")
                    .arg(QSslSocket::sslLibraryVersionString(),
                         QSslSocket::sslLibraryBuildVersionString()));
    if (QSslSocket::sslLibraryVersionString().isEmpty())
        throw std::runtime_error("SSL error");

    uninstaller_monitor_ = std::make_unique<UninstallerMonitor>();
    connect(uninstaller_monitor_.get(), &UninstallerMonitor::SignalUninstallerStarted, this,
            &QVirtualCamera::SlotUninstallerStarted);
    uninstaller_monitor_->start(QThread::InheritPriority);

    connect(this, &QVirtualCamera::CloseApp, qApp, &QCoreApplication::quit);
    applog::Log(applog::Timed(kClass, "QVirtualCamera", QStringLiteral("-")));
    hide();
}

QVirtualCamera::~QVirtualCamera() {
    utils::CWLogManager::Log(0, "******************************************************", 54);
    applog::Log(applog::Timed(kClass, "~QVirtualCamera", QStringLiteral("-")));
    uninstaller_monitor_.reset();  // joins its thread
    video_device_.reset();
    audio_device_.reset();
    device_manager_.reset();
    log_registration_.Unregister();
}

void QVirtualCamera::OnClosing() {
    emit CloseApp();
}

void QVirtualCamera::SlotUninstallerStarted() {
    static const char kLine[] = "QVirtualCamera::SlotUninstallerStarted, CloseApp";
    utils::CWLogManager::Log(0, kLine, sizeof(kLine) - 1);
    emit CloseApp();
}

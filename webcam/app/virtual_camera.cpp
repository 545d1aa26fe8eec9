#include "webcam/app/virtual_camera.h"

#include <QCoreApplication>
#include <QSslSocket>

#include <stdexcept>

#include "webcam/app/log/app_log.h"
#include "webcam/base/program_identity.h"

namespace {
const char kClass[] = "QVirtualCamera";
}

QVirtualCamera::QVirtualCamera()
    : data_folder_(program::DataFolder()), logger_(data_folder_), log_registration_(logger_) {
    applog::Log(applog::Timed(kClass, "QVirtualCamera", QStringLiteral("+")));

    audio_device_.emplace(IoControl::OpenAudio(QStringLiteral("not-used-for-now")));
    video_device_.emplace(IoControl::OpenVideo(QStringLiteral("not-used")));

    applog::Log(QStringLiteral("%1 application dir=%2").arg(QLatin1String(kClass), data_folder_));
    applog::Log(QStringLiteral("SSl version=%1 buildVersion=%2")
                    .arg(QSslSocket::sslLibraryVersionString(),
                         QSslSocket::sslLibraryBuildVersionString()));
    if (QSslSocket::sslLibraryVersionString().isEmpty()) throw std::runtime_error("SSL error");

    connect(this, &QVirtualCamera::CloseApp, qApp, &QCoreApplication::quit);
    applog::Log(applog::Timed(kClass, "QVirtualCamera", QStringLiteral("-")));
    hide();
}

QVirtualCamera::~QVirtualCamera() {
    utils::CWLogManager::Log(0, "******************************************************", 54);
    applog::Log(applog::Timed(kClass, "~QVirtualCamera", QStringLiteral("-")));
    video_device_.reset();
    audio_device_.reset();
    log_registration_.Unregister();
}

void QVirtualCamera::OnClosing() { emit CloseApp(); }

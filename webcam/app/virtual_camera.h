#pragma once
// The application controller: the one object main builds. It owns the log,
// the uninstaller monitor and, until the sessions manager takes them over, the
// device manager's check and the two virtual devices.

#include <QDialog>
#include <QString>

#include <memory>
#include <optional>

#include "webcam/base/log/logger.h"
#include "webcam/base/log/wlog_manager.h"
#include "webcam/devices/audio_device_manager.h"
#include "webcam/devices/io_control.h"
#include "webcam/devices/uninstaller_monitor.h"

class QVirtualCamera : public QDialog {
    Q_OBJECT

public:
    // Throws std::runtime_error when the devices cannot be validated through
    // the device service or opened, when the uninstaller event cannot be made,
    // or when no TLS library is available ("SSL error"); main shows the message.
    QVirtualCamera();
    ~QVirtualCamera() override;

signals:
    void CloseApp();

public slots:
    void OnClosing();
    void SlotUninstallerStarted();

private:
    // Construction order is the order of these members; the log comes first
    // so everything after it can log, and goes last.
    QString data_folder_;
    webcam_log::CLogger logger_;
    utils::CWLogManager::Registration log_registration_;
    // Validated (and repaired) through the device service before they are opened.
    std::optional<AudioDeviceManager> device_manager_;
    std::optional<IoControl> audio_device_;
    std::optional<IoControl> video_device_;
    std::unique_ptr<UninstallerMonitor> uninstaller_monitor_;
};

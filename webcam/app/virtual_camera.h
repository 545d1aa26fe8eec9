#pragma once
// The application controller: the one object main builds. It owns the log
// and, until the sessions manager takes them over, the two virtual devices.

#include <QDialog>
#include <QString>

#include <optional>

#include "webcam/app/log/logger.h"
#include "webcam/app/log/wlog_manager.h"
#include "webcam/devices/io_control.h"

class QVirtualCamera : public QDialog {
    Q_OBJECT

public:
    // Throws std::runtime_error when a device cannot be opened or when no TLS
    // library is available ("SSL error"); main shows the message.
    QVirtualCamera();
    ~QVirtualCamera() override;

signals:
    void CloseApp();

public slots:
    void OnClosing();

private:
    // Construction order is the order of these members; the log comes first
    // so everything after it can log, and goes last.
    QString data_folder_;
    webcam_log::CLogger logger_;
    utils::CWLogManager::Registration log_registration_;
    std::optional<IoControl> audio_device_;
    std::optional<IoControl> video_device_;
};

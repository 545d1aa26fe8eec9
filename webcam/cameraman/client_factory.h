#pragma once
// The control client for a camera kind, as found by DNS-SD: 0 a single camera
// ("_cw-cameraman._tcp"), 1 a multicam hub ("_orvo-didevive._tcp"),
// 2 a broadcaster device ("_tavi-cameraman._tcp").

#include <QHostAddress>
#include <QString>

#include <memory>

#include "webcam/cameraman/cameraman_client.h"

namespace cameraman {

enum class CameraKind { kOrvo = 0, kDidevive = 1, kCorvin = 2 };

std::unique_ptr<CCameramanClient> CreateCameramanClient(CameraKind kind, const QHostAddress& host,
                                                        quint16 port, const QString& name,
                                                        const QString& client_id,
                                                        const QString& app_name,
                                                        const QString& app_version);

// The kind as DNS-SD records carry it (0, 1, 2). Throws
// std::runtime_error("NO SUCH SERVICE TYPE") for any other value.
std::unique_ptr<CCameramanClient> CreateCameramanClient(int kind, const QHostAddress& host,
                                                        quint16 port, const QString& name,
                                                        const QString& client_id,
                                                        const QString& app_name,
                                                        const QString& app_version);

}  // namespace cameraman

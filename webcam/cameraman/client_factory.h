#pragma once
// The control client for a camera kind, as found by DNS-SD: 0 a single camera
// ("_cw-cameraman._tcp"), 1 a multicam hub ("_orvo-didevive._tcp"),
// 2 a broadcaster device ("_tavi-cameraman._tcp").

#include <QHostAddress>
#include <QString>

#include <memory>

#include "webcam/cameraman/cameraman_client.h"

namespace cameraman {

enum ECameraKind : int { kKindOrvo = 0, kKindDidevive = 1, kKindCorvin = 2 };

// Throws std::runtime_error("NO SUCH SERVICE TYPE") for any other kind.
std::unique_ptr<CCameramanClient> CreateCameramanClient(int kind, const QHostAddress& host,
                                                        quint16 port, const QString& name,
                                                        const QString& client_id,
                                                        const QString& app_name,
                                                        const QString& app_version);

}  // namespace cameraman

/*
 * Maps a camera kind to the client class that serves it and constructs that class with the given
 * host, port, name and identity strings. The enum overload switches over the three kinds; the int
 * overload range-checks a raw value first and then defers to the enum overload. Any value outside
 * 0..2 ends in std::runtime_error, so neither overload returns a null client.
 */
#include "webcam/cameraman/client_factory.h"

#include <stdexcept>

#include "webcam/cameraman/corvin_client.h"
#include "webcam/cameraman/didevive_client.h"
#include "webcam/cameraman/orvo_client.h"

namespace cameraman {

std::unique_ptr<CCameramanClient> CreateCameramanClient(CameraKind kind, const QHostAddress& host,
                                                        quint16 port, const QString& name,
                                                        const QString& client_id,
                                                        const QString& app_name,
                                                        const QString& app_version) {
    switch (kind) {
        case CameraKind::kOrvo:
            return std::make_unique<COrvoCameramanClient>(host, port, name, client_id, app_name,
                                                          app_version);
        case CameraKind::kDidevive:
            return std::make_unique<CDideviveCameramanClient>(host, port, name, client_id, app_name,
                                                              app_version);
        case CameraKind::kCorvin:
            return std::make_unique<CCorvinCameramanClient>(host, port, name, client_id, app_name,
                                                            app_version);
    }
    // Reached only by a CameraKind value outside the three enumerators, such as one cast from an
    // unchecked number.
    throw std::runtime_error("NO SUCH SERVICE TYPE");
}

std::unique_ptr<CCameramanClient> CreateCameramanClient(int kind, const QHostAddress& host,
                                                        quint16 port, const QString& name,
                                                        const QString& client_id,
                                                        const QString& app_name,
                                                        const QString& app_version) {
    // Checked before the cast, so 3 or -1 throw here instead of becoming an out-of-range enum
    // value.
    if (kind < 0 || kind > static_cast<int>(CameraKind::kCorvin))
        throw std::runtime_error("NO SUCH SERVICE TYPE");
    return CreateCameramanClient(static_cast<CameraKind>(kind), host, port, name, client_id,
                                 app_name, app_version);
}

}  // namespace cameraman

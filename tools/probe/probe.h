#pragma once
// Drives one camera's control client exactly as a stream session does: same
// thread set-up, same connect parameters, re-asks for the web session on
// every cameraConnected while one is wanted, and ends the control thread the
// same way. Every client event becomes one line through the printer.

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

#include "tools/probe/event_printer.h"
#include "tools/probe/probe_options.h"
#include "webcam/cameraman/frame_rate.h"

namespace cameraman {
class CCameramanThread;
}

namespace probe {

class ReceiverProbe;
class SyncProbe;

class Probe : public QObject {
    Q_OBJECT

public:
    // Creates the client for the kind; throws std::runtime_error for a kind
    // the client does not know.
    Probe(const ProbeOptions& options, const QHostAddress& host, EventPrinter& printer,
          QObject* parent = nullptr);
    ~Probe() override;

    // Starts the control thread and asks for the connection (and the web
    // session when the options want one).
    void Start();
    void StartStreaming();
    void StopStreaming();
    void ChangeVideoFormat(int resolution);
    // Ends the control thread: a running web session is stopped first, as the
    // client's shutdown does; the events that produces are printed.
    void Shutdown();

signals:
    void cameramanConnect(const QString& pwd, quint32 video_width, quint32 video_height,
                          int enc_type, quint32 video_bitrate_max_kbps,
                          quint32 video_bitrate_min_kbps, quint32 audio_bitrate_kbps,
                          const cameraman::SVideoFrameRate& frame_rate, bool disconnect_all);
    void cameramanChangeVideoFormat(quint32 video_width, quint32 video_height, int enc_type,
                                    quint32 video_bitrate_max_kbps, quint32 video_bitrate_min_kbps,
                                    quint32 audio_bitrate_kbps,
                                    const cameraman::SVideoFrameRate& frame_rate);
    void cameramanStartMvtpSession();
    void cameramanStopMvtpSession();

private slots:
    void On_WebSessionStarted(int prot_ver, quint64 start_timestamp, quint16 sync_port,
                              uint sync_session_id, int streaming_interface,
                              const QString& firmware_version, const QString& serial_number,
                              int streaming, int recording, int camera_type, int enc_type,
                              quint64 features, quint16 mvtp_pgm_port);
    void On_WebSessionStopped();
    void On_CameramanDisconnected(const QString& name);
    void On_CameramanError(const QString& name, const QString& err_descr);
    void On_CameramanReconnecting(const QString& name);
    void On_CameramanConnected();
    void On_CameramanAutorizeFinished(int err_code, const QString& err_msg, const QString& pwd);
    void On_CameramanShouldDisconnect();

private:
    void EmitConnect();
    void StartMedia(quint16 mvtp_port, quint16 sync_port, uint sync_session_id);
    void StopMedia();

    const ProbeOptions options_;
    EventPrinter& printer_;
    int resolution_;
    const QString camera_address_;
    bool streaming_wanted_ = false;
    // The media side: the clock's manager for the probe's life, the receiver
    // and the clock input while a web session runs. Destroyed before the
    // control thread ends, as a session releases its receiver first.
    std::unique_ptr<SyncProbe> sync_;
    std::unique_ptr<ReceiverProbe> receiver_;
    // The client and its thread, from construction until Shutdown().
    std::unique_ptr<cameraman::CCameramanThread> control_;
};

}  // namespace probe

/*
 * Drives one camera control session and starts the probe's media side around each web session.
 * Probe owns the control client thread, talks to the client only through signals, and receives the
 * client's reports as queued slots on its own thread, printing each as an event. A web session
 * start creates the receiver and sync input through StartMedia when streaming is wanted, while a
 * session stop, a reconnect or Shutdown tears media down. streaming_wanted_ records whether a
 * session was asked for, so an unwanted session is stopped and a reconnect asks for a wanted one
 * again.
 */
#include "tools/probe/probe.h"

#include <QCoreApplication>

#include <exception>

#include "tools/probe/connect_params.h"
#include "tools/probe/media_probe.h"
#include "webcam/base/program_identity.h"
#include "webcam/cameraman/cameraman_client.h"
#include "webcam/cameraman/cameraman_thread.h"
#include "webcam/cameraman/client_factory.h"

namespace probe {
namespace {

// How the camera lists this client next to the tray program's.
const char kClientId[] = "orvo-probe";

}  // namespace

Probe::Probe(const ProbeOptions& options, const QHostAddress& host, EventPrinter& printer,
             QObject* parent)
    : QObject(parent),
      options_(options),
      printer_(printer),
      resolution_(options.resolution),
      camera_address_(host.toString()) {
    // The clock-sync side exists only with the sync option; otherwise sync_ stays null and
    // StartMedia, StopMedia and Shutdown skip it.
    if (options.sync)
        sync_ = std::make_unique<SyncProbe>(printer);
    control_ = std::make_unique<cameraman::CCameramanThread>(cameraman::CreateCameramanClient(
        options.kind, host, options.port, host.toString(), QLatin1String(kClientId),
        QLatin1String(program::kProductName), QLatin1String(program::kVersion)));

    using cameraman::CCameramanClient;
    CCameramanClient* client = control_->client();

    // Client reports arrive as queued calls, so every slot runs on this object's thread and never
    // inside the client's own call.
    connect(client, &CCameramanClient::webSessionStarted, this, &Probe::On_WebSessionStarted,
            Qt::QueuedConnection);
    connect(client, &CCameramanClient::webSessionStopped, this, &Probe::On_WebSessionStopped,
            Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraDisconnected, this, &Probe::On_CameramanDisconnected,
            Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraError, this, &Probe::On_CameramanError,
            Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraReconnecting, this, &Probe::On_CameramanReconnecting,
            Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraConnected, this, &Probe::On_CameramanConnected,
            Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraAutorizeFinished, this,
            &Probe::On_CameramanAutorizeFinished, Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraShouldDisconnect, this,
            &Probe::On_CameramanShouldDisconnect, Qt::QueuedConnection);

    connect(this, &Probe::cameramanConnect, client, &CCameramanClient::On_StartConnectCamera,
            Qt::QueuedConnection);
    connect(this, &Probe::cameramanChangeVideoFormat, client,
            &CCameramanClient::On_ChangeVideoFormat, Qt::QueuedConnection);
    // These two use Qt's default connection, which queues the call when the client lives in
    // another thread and calls it directly otherwise.
    connect(this, &Probe::cameramanStartMvtpSession, client,
            &CCameramanClient::On_StartMvtpSession);
    connect(this, &Probe::cameramanStopMvtpSession, client, &CCameramanClient::On_StopMvtpSession);
}

Probe::~Probe() {
    Shutdown();
}

void Probe::Start() {
    control_->Start();
    // The connect request uses the resolution from the options; a session is requested straight
    // away only when start_session is set.
    EmitConnect();
    if (options_.start_session)
        StartStreaming();
}

void Probe::EmitConnect() {
    const ConnectParams params = ConnectParamsFor(resolution_, options_.hevc);
    emit cameramanConnect(options_.password, params.video_width, params.video_height,
                          params.enc_type, params.video_bitrate_max_kbps,
                          params.video_bitrate_min_kbps, params.audio_bitrate_kbps,
                          params.frame_rate, options_.disconnect_all);
}

void Probe::StartStreaming() {
    // Set before the request so the replies see it: On_WebSessionStarted then starts media, and
    // On_CameramanConnected asks again after a reconnect.
    streaming_wanted_ = true;
    emit cameramanStartMvtpSession();
}

void Probe::StopStreaming() {
    // Cleared first so a web session the camera still starts afterwards is stopped in
    // On_WebSessionStarted.
    streaming_wanted_ = false;
    emit cameramanStopMvtpSession();
}

void Probe::ChangeVideoFormat(int resolution) {
    const ConnectParams current = ConnectParamsFor(resolution_, options_.hevc);
    const ConnectParams wanted = ConnectParamsFor(resolution, options_.hevc);
    // Only the size decides: a resolution with the current width and height sends nothing and
    // leaves resolution_ unchanged.
    if (current.video_width == wanted.video_width && current.video_height == wanted.video_height) {
        return;
    }
    resolution_ = resolution;
    emit cameramanChangeVideoFormat(wanted.video_width, wanted.video_height, wanted.enc_type,
                                    wanted.video_bitrate_max_kbps, wanted.video_bitrate_min_kbps,
                                    wanted.audio_bitrate_kbps, wanted.frame_rate);
}

void Probe::Shutdown() {
    StopMedia();
    // A later call, such as the destructor's after main's, finds control_ empty and skips the
    // flush.
    if (control_) {
        control_.reset();
        // What the client reported while shutting down is still queued here.
        QCoreApplication::sendPostedEvents(this);
    }
    // Stopped again because a queued web session start delivered by sendPostedEvents can have
    // started media anew.
    StopMedia();
    // The sync probe goes last, after its input has been removed.
    sync_.reset();
}

void Probe::StartMedia(quint16 mvtp_port, quint16 sync_port, uint sync_session_id) {
    // Any receiver and sync input of an earlier session are removed before the new ports are used.
    StopMedia();
    const std::string local = options_.local_address.toStdString();
    const std::string camera = camera_address_.toStdString();
    if (options_.receive) {
        try {
            DecodeSettings decode;
            decode.enabled = options_.decode;
            decode.y4m_path = options_.y4m_path.toStdString();
            decode.wav_path = options_.wav_path.toStdString();
            // A receiver that fails to set up is only reported; the sync input below still starts.
            receiver_ = std::make_unique<ReceiverProbe>(printer_, local, camera, mvtp_port, decode);
        } catch (const std::exception& e) {
            // Not a receiver callback: -1 tells it from the receiver's codes.
            printer_.Print("mvtp_error",
                           {{"text", QString::fromUtf8(e.what())}, {"code", int64_t{-1}}});
        }
    }
    if (sync_)
        sync_->StartInput(local, camera, sync_port, sync_session_id, camera);
}

void Probe::StopMedia() {
    // The sync input is removed before the receiver is destroyed; both steps do nothing when
    // already stopped.
    if (sync_)
        sync_->StopInput();
    receiver_.reset();
}

void Probe::On_WebSessionStarted(int prot_ver, quint64 start_timestamp, quint16 sync_port,
                                 uint sync_session_id, int streaming_interface,
                                 const QString& firmware_version, const QString& serial_number,
                                 int /*streaming*/, int /*recording*/, int camera_type,
                                 int enc_type, quint64 features, quint16 mvtp_pgm_port) {
    printer_.Print("web_session_started", {{"prot_ver", int64_t{prot_ver}},
                                           {"start_timestamp", uint64_t{start_timestamp}},
                                           {"sync_port", int64_t{sync_port}},
                                           {"sync_session_id", uint64_t{sync_session_id}},
                                           {"streaming_interface", int64_t{streaming_interface}},
                                           {"firmware", firmware_version},
                                           {"serial", serial_number},
                                           {"camera_type", int64_t{camera_type}},
                                           {"enc_type", int64_t{enc_type}},
                                           {"features", uint64_t{features}},
                                           {"mvtp_port", int64_t{mvtp_pgm_port}}});
    // As the session does: a session the user no longer wants is stopped.
    if (!streaming_wanted_) {
        emit cameramanStopMvtpSession();
        return;
    }
    StartMedia(mvtp_pgm_port, sync_port, sync_session_id);
}

void Probe::On_WebSessionStopped() {
    StopMedia();
    printer_.Print("web_session_stopped");
}

void Probe::On_CameramanDisconnected(const QString&) {
    printer_.Print("disconnected");
}

void Probe::On_CameramanError(const QString&, const QString& err_descr) {
    printer_.Print("error", {{"text", err_descr}});
}

void Probe::On_CameramanReconnecting(const QString&) {
    // The session lets go of its receiver here too: the camera will have a
    // new web session, if any, after the reconnect.
    receiver_.reset();
    printer_.Print("reconnecting");
}

void Probe::On_CameramanConnected() {
    printer_.Print("connected");
    // A wanted session is requested again on every connect, so streaming resumes after a
    // reconnect.
    if (streaming_wanted_)
        emit cameramanStartMvtpSession();
}

void Probe::On_CameramanAutorizeFinished(int err_code, const QString& err_msg, const QString&) {
    // The authorisation result is only printed; a nonzero code does not stop the probe here.
    printer_.Print("authorized", {{"code", int64_t{err_code}}, {"message", err_msg}});
}

void Probe::On_CameramanShouldDisconnect() {
    printer_.Print("should_disconnect");
}

}  // namespace probe

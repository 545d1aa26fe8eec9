/*
 * Runs one TLS control connection to a camera, while a worker object on its own thread is handed
 * the queued answers. On_Process must run first: it creates the socket and wires its signals, and
 * only then can On_StartConnectCamera dial. Commands go through RequestCommand, a queued signal
 * and On_sendCameraCommand; incoming bytes are cut into packets by reader_, queued in answers_ and
 * counted, so reading pauses while the worker lags. state_ moves from Idle through Connecting and
 * Connected to WebSession, with Stopping during shutdown; a ping timer detects a silent camera and
 * a single-shot timer redials after each drop. Helpers such as InvokeConnectionDone and
 * ReportAuthorization post their work onto this object's event queue, and On_Finished tears
 * everything down and sets finished_.
 */
#include "webcam/cameraman/cameraman_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslCipher>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <exception>

#include "webcam/base/log/app_log.h"
#include "webcam/cameraman/camera_types.h"
#include "webcam/cameraman/client_log.h"
#include "webcam/cameraman/command_codes.h"
#include "webcam/cameraman/queued_call.h"
#include "webcam/cameraman/work_thread_task.h"

namespace cameraman {

using detail::LogClient;
using detail::ThreadId;

namespace {

// Log text for a socket state; any value outside the listed enumerators falls through to
// "Unknown".
QString SocketStateName(QAbstractSocket::SocketState state) {
    switch (state) {
        case QAbstractSocket::UnconnectedState:
            return QStringLiteral("Unconnected");
        case QAbstractSocket::HostLookupState:
            return QStringLiteral("HostLookup");
        case QAbstractSocket::ConnectingState:
            return QStringLiteral("Connecting");
        case QAbstractSocket::ConnectedState:
            return QStringLiteral("Connected");
        case QAbstractSocket::BoundState:
            return QStringLiteral("Bound");
        case QAbstractSocket::ListeningState:
            return QStringLiteral("Listening");
        case QAbstractSocket::ClosingState:
            return QStringLiteral("Closing");
    }
    return QStringLiteral("Unknown");
}

QString BoolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

// Only the timers and the worker thread are set up here; the socket is created later in
// On_Process, so nothing can be sent before that slot has run.
CCameramanClient::CCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                                   const QString& client_id, const QString& app_name,
                                   const QString& app_version, QObject* parent)
    : QObject(parent),
      name_(name),
      host_(host),
      port_(port),
      client_id_(client_id),
      app_name_(app_name),
      app_version_(app_version) {
    LogClient("CCameramanClient",
              QStringLiteral("%1, id=%2, th=%3 +").arg(name_, client_id_, ThreadId()));
    // These types travel through queued connections between the socket, the worker thread and this
    // object, which needs them registered with the meta-type system.
    qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<cameraman::SVideoFrameRate>("cameraman::SVideoFrameRate");

    ping_timer_ = new QTimer(this);
    connect(ping_timer_, &QTimer::timeout, this, &CCameramanClient::On_PingTimerEvent);
    ping_timer_->setInterval(timing_.ping_interval_ms);

    // One pending reconnect at a time: a second fall to Unconnected restarts
    // the wait instead of stacking another attempt.
    reconnect_timer_ = new QTimer(this);
    reconnect_timer_->setSingleShot(true);
    reconnect_timer_->setInterval(timing_.reconnect_delay_ms);
    connect(reconnect_timer_, &QTimer::timeout, this, &CCameramanClient::On_Reconnecting);

    // The worker gets a thread of its own, so judging answers does not block socket handling on
    // this object's thread.
    worker_thread_ = std::make_unique<QThread>();
    worker_thread_->setObjectName(QStringLiteral("WorkedTask thread"));
    worker_ = std::make_unique<CWorkThreadTask>(this);
    worker_->moveToThread(worker_thread_.get());
    // The thread and the worker are owned here and deleted once the thread has
    // ended, so neither is also handed to deleteLater.
    connect(worker_thread_.get(), &QThread::finished, worker_.get(), &CWorkThreadTask::On_Stop,
            Qt::DirectConnection);
    // On_Start runs inside the new thread as soon as it starts.
    connect(worker_thread_.get(), &QThread::started, worker_.get(), &CWorkThreadTask::On_Start);
    // Queued to itself, so each process_loop emission schedules the next pass of On_ProcessLoop on
    // the worker's event loop instead of recursing.
    connect(worker_.get(), &CWorkThreadTask::process_loop, worker_.get(),
            &CWorkThreadTask::On_ProcessLoop, Qt::QueuedConnection);
    // Queued, so the worker's request is handled on this object's thread.
    connect(worker_.get(), &CWorkThreadTask::shouldDisconnect, this,
            &CCameramanClient::On_ShouldDisconnect, Qt::QueuedConnection);
    worker_thread_->start(QThread::InheritPriority);
    LogClient("CCameramanClient", QStringLiteral("%1 -").arg(name_));
}

// Mirrors the teardown in On_Finished; after that slot has run, the timers are null, the worker is
// gone and socket_ is null, so each step here does nothing.
CCameramanClient::~CCameramanClient() {
    (void)finished_.load(std::memory_order_acquire);
    LogClient("~CCameramanClient", QStringLiteral("(%1) th=%2 +").arg(name_, ThreadId()));
    // Emitted first, while the timers, worker and socket still exist for any slot it reaches
    // directly.
    emit finished();
    delete ping_timer_;
    ping_timer_ = nullptr;
    delete reconnect_timer_;
    reconnect_timer_ = nullptr;
    if (worker_thread_) {
        // On_Stop is also wired to QThread::finished, so it runs once here and again inside the
        // thread as it ends.
        worker_->On_Stop();
        worker_thread_->quit();
        // Blocks until the thread has left its loop, so the worker is not destroyed while its
        // thread can still run it.
        worker_thread_->wait();
        worker_.reset();
        worker_thread_.reset();
    }
    delete socket_;
    socket_ = nullptr;
    LogClient("~CCameramanClient", QStringLiteral("(%1) -").arg(name_));
}

// Running timers take the new intervals; stop_answer_wait_ms is read only when a disconnect waits.
void CCameramanClient::SetTiming(const Timing& timing) {
    timing_ = timing;
    if (ping_timer_ != nullptr)
        ping_timer_->setInterval(timing_.ping_interval_ms);
    if (reconnect_timer_ != nullptr)
        reconnect_timer_->setInterval(timing_.reconnect_delay_ms);
}

QString CCameramanClient::CommandName(quint32 code) const {
    return DefaultCommandName(code);
}

// Posting first and then emitting the queued sendCameraCommand makes the command run on this
// object's thread in a later event-loop pass. Before On_Process has connected that signal, the
// request goes nowhere.
void CCameramanClient::RequestCommand(quint32 code) {
    PostQueued(this, [this, code] { emit sendCameraCommand(code); });
}

void CCameramanClient::InvokeConnectionDone() {
    PostQueued(this, [this] { On_ConnectionDone(); });
}

// The password is read from the active parameters at call time and travels with the posted
// emission, so the reported password is the one in use when this was called.
void CCameramanClient::ReportAuthorization(int err_code, const QString& err_msg) {
    const QString pwd =
        WithParams([](SConnectionParams& active, SConnectionParams&) { return active.pwd; });
    PostQueued(this, [this, err_code, err_msg, pwd] {
        emit cameraAutorizeFinished(err_code, err_msg, pwd);
    });
}

// The timer is armed inside the posted call, on this object's thread; being bound to this object,
// it is dropped if the client is destroyed first.
void CCameramanClient::RetryAuthorizeLater(int delay_ms) {
    PostQueued(this, [this, delay_ms] {
        QTimer::singleShot(delay_ms, this, [this] { RequestCommand(kAuthorize); });
    });
}

// Must run before any connect request. in_use_ becomes true even when creating the socket failed;
// every later step then stops at its socket_ check.
void CCameramanClient::On_Process() {
    LogClient("On_Process", QStringLiteral("(%1) th=%2 +").arg(name_, ThreadId()));
    QString error;
    try {
        socket_ = new QSslSocket();
    } catch (const std::exception& e) {
        error = QStringLiteral("Error: \"%1\"").arg(QString::fromUtf8(e.what()));
    } catch (...) {
        error = QStringLiteral("Error: exception!");
    }
    if (!error.isEmpty()) {
        applog::Log(
            QStringLiteral("[CCameramanClient:%1]: %2").arg(QLatin1String("On_Process"), error));
    }
    if (socket_ != nullptr && ping_timer_ != nullptr) {
        connect(socket_, &QSslSocket::encrypted, this, &CCameramanClient::On_SocketEncrypted);
        connect(socket_, &QAbstractSocket::errorOccurred, this, &CCameramanClient::On_SocketError);
        connect(socket_, &QAbstractSocket::disconnected, this,
                &CCameramanClient::On_SocketDisconnected);
        connect(socket_, &QAbstractSocket::stateChanged, this,
                &CCameramanClient::On_SocketStateChanged);
        // Cameras carry self-signed certificates: any certificate is accepted.
        QSslSocket* socket = socket_;
        // The lambda's context is the socket itself, so this connection ends with it.
        connect(socket_, &QSslSocket::sslErrors, socket_, [socket] { socket->ignoreSslErrors(); });
        connect(socket_, &QIODevice::readyRead, this, &CCameramanClient::On_ReadData);
        // Queued, so a command emitted while another is being handled waits for a later event-loop
        // pass.
        connect(this, &CCameramanClient::sendCameraCommand, this,
                &CCameramanClient::On_sendCameraCommand, Qt::QueuedConnection);
        socket_->setProtocol(QSsl::TlsV1_2);
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Caps what Qt buffers internally; each On_ReadData pass also reads at most this many
        // bytes.
        socket_->setReadBufferSize(kReadBufferBytes);
    } else {
        emit cameraError(name_, error);
    }
    in_use_ = true;
}

// Accepted only from Idle with a live socket; a repeated start while connecting or connected is
// ignored. The given settings fill both parameter sets, replacing whatever an earlier session
// left.
void CCameramanClient::On_StartConnectCamera(
    const QString& pwd, quint32 video_width, quint32 video_height, int enc_type,
    quint32 video_bitrate_max_kbps, quint32 video_bitrate_min_kbps, quint32 audio_bitrate_kbps,
    const SVideoFrameRate& frame_rate, bool disconnect_all) {
    LogClient("On_StartConnectCamera",
              QStringLiteral("'%1' fps=%2/%3, enc_type=%4, disconnect_all=%5, th=%6 +")
                  .arg(name_)
                  .arg(frame_rate.value)
                  .arg(frame_rate.time_scale)
                  .arg(EncoderName(enc_type), BoolText(disconnect_all), ThreadId()));
    if (!in_use_ || socket_ == nullptr || state_ != EConnectionState::Idle)
        return;
    state_ = EConnectionState::Connecting;
    // A new start carries the password the user just gave; the refusal of the
    // old one no longer holds reconnects back.
    awaiting_password_.store(false);
    WithParams([&](SConnectionParams& active, SConnectionParams& requested) {
        active.Reset();
        active.pwd = pwd;
        active.force = disconnect_all;
        active.enc_type = enc_type;
        active.ffov_net_protocol_type = 1;
        active.video_width = video_width;
        active.video_height = video_height;
        active.video_bitrate_max_kbps = video_bitrate_max_kbps;
        active.video_bitrate_min_kbps = video_bitrate_min_kbps;
        active.audio_bitrate_kbps = audio_bitrate_kbps;
        // requested starts equal to active, so the two sets agree when a session begins.
        requested = active;
    });
    // The frame rate is kept outside the sets guarded by WithParams.
    frame_rate_ = frame_rate;
    ConnectSocket();
}

// Both a start and the reconnect timer come here; dialing happens only from Unconnected, so a call
// during an attempt still in progress leaves that attempt alone.
void CCameramanClient::ConnectSocket() {
    // Bytes of a packet cut short on the old connection must not prefix the
    // new stream.
    reader_.Clear();
    if (socket_->state() != QAbstractSocket::UnconnectedState)
        return;
    socket_->connectToHostEncrypted(host_.toString(), port_, QIODevice::ReadWrite,
                                    QAbstractSocket::AnyIPProtocol);
}

// Every new TLS link, including each one made by the reconnect timer, begins its command sequence
// with authorization once the handshake has finished.
void CCameramanClient::On_SocketEncrypted() {
    const QSslCipher cipher = socket_->sessionCipher();
    applog::Log(QStringLiteral("'%1': %2, %3 (%4/%5)")
                    .arg(host_.toString(), cipher.authenticationMethod(), cipher.name())
                    .arg(cipher.usedBits())
                    .arg(cipher.supportedBits()));
    RequestCommand(kAuthorize);
}

// The ping timer starts and one ping goes out at once, so the link is checked before the first
// interval passes.
void CCameramanClient::On_ConnectionDone() {
    LogClient("On_ConnectionDone", QStringLiteral("(%1) th=%2").arg(name_, ThreadId()));
    state_ = EConnectionState::Connected;
    if (in_use_ && ping_timer_ != nullptr)
        ping_timer_->start();
    RequestCommand(kPing);
    emit cameraConnected();
}

// If ping_outstanding_ is still set when the timer fires again, the link counts as lost. With a
// 3000 ms interval, a ping sent at 0 and not cleared by 3000 makes that tick report the loss and
// abort the socket; the fall to Unconnected then lets On_SocketStateChanged arm the reconnect
// timer.
void CCameramanClient::On_PingTimerEvent() {
    if (!in_use_ ||
        (state_ != EConnectionState::Connected && state_ != EConnectionState::WebSession))
        return;
    if (ping_outstanding_.load()) {
        applog::Log(QStringLiteral("[CCameramanClient::%1]: No camera response to ping command.")
                        .arg(QLatin1String("On_PingTimerEvent")));
        emit cameraError(name_, QStringLiteral("connection lost"));
        emit cameraReconnecting(name_);
        // Leaving Connected/WebSession first keeps the abort below from
        // reporting the same loss a second time, and keeps the session from
        // sending on the dead link until the sequence has run again.
        state_ = EConnectionState::Connecting;
        ping_outstanding_.store(false);
        StopCamera();
        return;
    }
    RequestCommand(kPing);
}

// A failed authorize, web-session start, ping, set-time or settings command aborts the socket,
// which leads to a redial unless a new password is awaited. The results of the stop and MVTP
// commands and of disconnecting other clients are not checked.
void CCameramanClient::On_sendCameraCommand(quint32 code) {
    switch (code) {
        case kAuthorize:
            if (!AuthorizeCmd())
                StopCamera();
            break;
        case kStartWebSession:
            if (!StartWebSessionCmd())
                StopCamera();
            break;
        case kStopWebSession:
            StopWebSessionCmd();
            break;
        case kPing:
            // Marked before sending: the answer can be read and handled while
            // the send still waits for its bytes to leave.
            ping_outstanding_.store(true);
            if (!PingCmd()) {
                // A failed ping also reports the reconnect and leaves Connected; the other failed
                // commands leave state_ as it is.
                ping_outstanding_.store(false);
                state_ = EConnectionState::Connecting;
                emit cameraReconnecting(name_);
                StopCamera();
            }
            break;
        case kSetTime:
            if (!SetTimeCmd())
                StopCamera();
            break;
        case kGetSettings:
            if (!GetSettingsCmd())
                StopCamera();
            break;
        case kSetSettings:
            if (!SetSettingsCmd())
                StopCamera();
            break;
        case kStartMvtpSession:
            StartMvtpCmd();
            break;
        case kStopMvtpSession:
            StopMvtpCmd();
            break;
        case kDisconnectOtherClients:
            DisconnectOtherClientsCmd();
            break;
        default:
            applog::Log(QStringLiteral("[CCameramanClient::%1]: Error: unknown commad (%2)!")
                            .arg(QLatin1String("On_sendCameraCommand"))
                            .arg(code));
            break;
    }
}

// The caller must hold send_mutex_. A non-null log_json is logged in place of json. Success means
// the whole packet was accepted into the socket's write buffer, not that it reached the camera; a
// socket not yet Connected leaves written at 0, so the send fails with the socket's error text.
bool CCameramanClient::Send_locked(const QByteArray& json, const QByteArray& log_json,
                                   QString& error) {
    LogClient("Send", QStringLiteral("th=%1, \"%2\"")
                          .arg(ThreadId(), QString::fromUtf8(log_json.isNull() ? json : log_json)));
    error.clear();
    try {
        const QByteArray packet = BuildPacket(json);
        qint64 written = 0;
        bool backlogged = false;
        // last_socket_state_ is the state last seen by On_SocketStateChanged.
        if (socket_ != nullptr && last_socket_state_ == QAbstractSocket::ConnectedState) {
            // Never wait for the network on this thread: the event loop
            // writes the buffered bytes out. A camera that leaves this much
            // unread is not reading any more.
            backlogged =
                socket_->bytesToWrite() + socket_->encryptedBytesToWrite() > kMaxSendBacklogBytes;
            if (!backlogged)
                written = socket_->write(packet);
        }
        if (backlogged) {
            error = QStringLiteral("Error sending data \"the camera does not read\"");
        } else if (written < packet.size()) {
            const QString socket_error = socket_ != nullptr ? socket_->errorString() : QString();
            error = QStringLiteral("Error sending data %1")
                        .arg(socket_error.isEmpty() ? QString()
                                                    : QStringLiteral("\"%1\"").arg(socket_error));
        }
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("Error sending data");
    }
    return error.isEmpty();
}

// The lock covers only the send, so a failure is logged after send_mutex_ is free; a null log_name
// sends without logging.
bool CCameramanClient::SendCommand(const char* log_name, const QByteArray& json,
                                   const QByteArray& log_json) {
    QString error;
    bool sent = false;
    {
        transport::MutexLock lock(send_mutex_);
        sent = Send_locked(json, log_json, error);
    }
    if (!sent && log_name != nullptr) {
        applog::Log(QStringLiteral("[CCameramanClient::%1]: Sending data error: %2!")
                        .arg(QLatin1String(log_name), error));
    }
    return sent;
}

// Each pass reads at most kReadBufferBytes, lets reader_ cut complete packets out of them, queues
// those under answer_mutex_ and wakes the worker. Example with a bound of 8: at 8 answers in
// flight reading pauses, and AnswersHandled resumes it once 4 or fewer remain.
void CCameramanClient::On_ReadData() {
    if (!in_use_ || socket_ == nullptr || !worker_)
        return;
    // Not more than the worker can take: what stays unread in the socket
    // (whose buffer is small) makes TCP hold the camera back. The worker
    // calls this again once it has caught up.
    if (answers_in_flight_.load() >= kMaxAnswersInFlight) {
        read_paused_.store(true);
        // The worker may have caught up between the check and the flag; then
        // it found no flag to clear, and reading goes on here. Whoever clears
        // the flag resumes, so exactly one side does.
        if (answers_in_flight_.load() > kMaxAnswersInFlight / 2 || !read_paused_.exchange(false))
            return;
    }
    const QByteArray buffer = socket_->read(kReadBufferBytes);
    if (socket_->bytesAvailable() > 0) {
        // Bytes left behind get no readyRead of their own.
        PostQueued(this, [this] { On_ReadData(); });
    }
    if (buffer.isEmpty())
        return;
    QQueue<QByteArray> payloads;
    reader_.Append(buffer, payloads);
    if (payloads.isEmpty())
        return;
    transport::MutexLock lock(answer_mutex_);
    for (const QByteArray& payload : payloads) {
        LogClient("On_ReadData",
                  QStringLiteral("Input_data: \"%1\"").arg(QString::fromUtf8(payload)));
        SCameraAnswer answer;
        answer.data = payload;
        answers_.enqueue(answer);
    }
    // Counted while answer_mutex_ is still held, right after the packets are queued.
    answers_in_flight_.fetch_add(static_cast<int>(payloads.size()));
    worker_->On_DispatchQueue();
}

void CCameramanClient::AnswersHandled(int count) {
    // fetch_sub returns the count before subtracting: 5 in flight and count 3 give 5 - 3 = 2 left.
    const int left = answers_in_flight_.fetch_sub(count) - count;
    // Resume at half the bound, not at each packet, so reading goes on in
    // batches rather than one wake-up per packet.
    if (left <= kMaxAnswersInFlight / 2 && read_paused_.exchange(false))
        PostQueued(this, [this] { On_ReadData(); });
}

// last_socket_state_ is recorded first, for Send_locked and StopCamera. Only a fall to Unconnected
// matters here: it arms the single-shot reconnect timer, unless a new password is awaited, in
// which case no redial is scheduled.
void CCameramanClient::On_SocketStateChanged(QAbstractSocket::SocketState state) {
    last_socket_state_ = state;
    LogClient("On_SocketStateChanged",
              QStringLiteral("'%1' -> %2").arg(name_, SocketStateName(state)));
    if (state != QAbstractSocket::UnconnectedState)
        return;
    if (awaiting_password_.load()) {
        LogClient("On_SocketStateChanged",
                  QStringLiteral("%1: waiting for the new camera password...").arg(name_));
        return;
    }
    if (in_use_ && reconnect_timer_ != nullptr)
        reconnect_timer_->start();
}

// Fired by the reconnect timer after reconnect_delay_ms; does nothing once On_Finished has run.
void CCameramanClient::On_Reconnecting() {
    LogClient("On_Reconnecting", QStringLiteral("th=%1 +").arg(ThreadId()));
    if (in_use_ && socket_ != nullptr)
        ConnectSocket();
}

// Only a drop during a web session changes state_ and is reported here; in other states nothing is
// reported.
void CCameramanClient::On_SocketDisconnected() {
    LogClient("On_SocketDisconnected",
              QStringLiteral("'%1' : camera disconnected, th=%2").arg(name_, ThreadId()));
    if (state_ == EConnectionState::WebSession) {
        state_ = EConnectionState::Connecting;
        emit cameraReconnecting(name_);
    }
}

// Every socket error is passed on as cameraError with the socket's own text; state_ is not
// touched.
void CCameramanClient::On_SocketError(QAbstractSocket::SocketError error) {
    const QString text = socket_ != nullptr ? socket_->errorString() : QString();
    LogClient("On_SocketError", QStringLiteral("'%1' : error: (%2) %3")
                                    .arg(host_.toString())
                                    .arg(static_cast<int>(error))
                                    .arg(text));
    emit cameraError(name_, socket_ != nullptr ? text : QStringLiteral("socket error"));
}

// After the abort, Idle lets a later On_StartConnectCamera be accepted again.
void CCameramanClient::On_DisconnectionOccurred(const QString& err) {
    LogClient("On_DisconnectionOccurred", QStringLiteral("th=%1 +").arg(ThreadId()));
    emit cameraError(name_, err);
    StopCamera();
    emit cameraDisconnected(name_);
    state_ = EConnectionState::Idle;
}

void CCameramanClient::On_ShouldDisconnect() {
    LogClient("On_ShouldDisconnect", QStringLiteral("(%1) th=%2").arg(name_, ThreadId()));
    emit cameraShouldDisconnect();
}

// If a stop-and-restart for an earlier change is still running, only requested takes the new
// format and frame_rate_ stays as it was, so the cycle under way keeps its settings. Otherwise
// both sets take it; during a web session the session is stopped with restart_pending_ set, and in
// any other state the format waits for the next session start.
void CCameramanClient::On_ChangeVideoFormat(quint32 video_width, quint32 video_height, int enc_type,
                                            quint32 video_bitrate_max_kbps,
                                            quint32 video_bitrate_min_kbps,
                                            quint32 audio_bitrate_kbps,
                                            const SVideoFrameRate& frame_rate) {
    LogClient("On_ChangeVideoFormat",
              QStringLiteral("(%1) enc_type=%2, video=%3x%4, fps=%5/%6, th=%7 +")
                  .arg(name_, EncoderName(enc_type))
                  .arg(video_width)
                  .arg(video_height)
                  .arg(frame_rate.time_scale)
                  .arg(frame_rate.value)
                  .arg(ThreadId()));
    if (!in_use_ || socket_ == nullptr)
        return;
    const auto write_format = [&](SConnectionParams& params) {
        params.video_width = video_width;
        params.video_height = video_height;
        params.video_bitrate_max_kbps = video_bitrate_max_kbps;
        params.video_bitrate_min_kbps = video_bitrate_min_kbps;
        params.audio_bitrate_kbps = audio_bitrate_kbps;
        params.enc_type = enc_type;
    };
    if (restart_pending_.load()) {
        WithParams(
            [&](SConnectionParams&, SConnectionParams& requested) { write_format(requested); });
        return;
    }
    WithParams([&](SConnectionParams& active, SConnectionParams& requested) {
        write_format(active);
        requested = active;
    });
    frame_rate_ = frame_rate;
    if (state_ == EConnectionState::WebSession) {
        restart_pending_.store(true);
        RequestCommand(kStopWebSession);
    }
}

// Called directly, not queued: from Connected the session starts at once; during Stopping the
// start is remembered in restart_pending_; in other states the call does nothing.
void CCameramanClient::On_StartMvtpSession() {
    if (state_ == EConnectionState::Connected) {
        On_sendCameraCommand(kStartWebSession);
    } else if (state_ == EConnectionState::Stopping) {
        restart_pending_.store(true);
    }
}

void CCameramanClient::On_StopMvtpSession() {
    // Cleared first, so a stop already under way is not followed by a start.
    restart_pending_.store(false);
    if (state_ == EConnectionState::WebSession)
        On_sendCameraCommand(kStopWebSession);
}

void CCameramanClient::On_WebSessionStarted() {
    state_ = EConnectionState::WebSession;
    // The active set is copied out in one WithParams call, so all emitted fields come from the
    // same moment; the camera type is derived from the serial number here.
    const SConnectionParams params =
        WithParams([](SConnectionParams& active, SConnectionParams&) { return active; });
    emit webSessionStarted(params.prot_ver, params.start_timestamp, params.sync_port,
                           sync_session_id_, params.streaming_interface, params.firmware_version,
                           params.serial_number, params.streaming, params.recording,
                           CameraTypeFromSerial(params.serial_number), params.enc_type,
                           params.features, params.mvtp_pgm_port);
}

void CCameramanClient::On_WebSessionStopped() {
    state_ = EConnectionState::Connected;
    emit webSessionStopped();
}

// Aborts the socket without changing state_; callers set the state they want. After On_Finished it
// does nothing. The resulting fall to Unconnected reaches On_SocketStateChanged, which schedules
// the redial.
void CCameramanClient::StopCamera() {
    LogClient("StopCamera", QStringLiteral("(%1) th=%2 +").arg(name_, ThreadId()));
    if (!in_use_)
        return;
    try {
        if (ping_timer_ != nullptr)
            ping_timer_->stop();
        if (socket_ != nullptr) {
            socket_->abort();
            // abort() leaves the socket Unconnected at once; should it not,
            // the disconnection goes on in the event loop rather than
            // holding this thread in a wait.
            if (last_socket_state_ != QAbstractSocket::UnconnectedState)
                socket_->disconnectFromHost();
        }
    } catch (...) {
        applog::Log(
            QStringLiteral("[CCameramanClient::%1]: exception!").arg(QLatin1String("StopCamera")));
    }
}

// The loop ends when stop_pending_ is cleared or stop_answer_wait_ms has passed. Each pass can
// take up to 100 ms: with a 1000 ms wait, a pass beginning at 999 ms can run to about 1099, plus
// the 2 ms sleep, and the final pass adds up to 100 more.
void CCameramanClient::StartDisconnectCamera() {
    LogClient("StartDisconnectCamera", QStringLiteral("(%1) + th=%2").arg(name_, ThreadId()));
    stop_pending_.store(true);
    // Shutting down: a format change still in flight must not start the
    // session again when the stop is confirmed.
    restart_pending_.store(false);
    StopWebSessionCmd();
    // The thread's event loop has ended; run its events by hand so the answer
    // can arrive, be judged by the worker and come back as On_WebSessionStopped.
    QElapsedTimer waited;
    waited.start();
    while (stop_pending_.load() && waited.elapsed() < timing_.stop_answer_wait_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        if (stop_pending_.load())
            QThread::msleep(2);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    // Cleared whether or not the answer came, before the socket is aborted.
    stop_pending_.store(false);
    StopCamera();
}

// The order matters: the web session is stopped while the socket and worker still exist, then the
// timers go, then the socket, then the worker thread. in_use_ turns false before the socket is
// closed, so every slot that checks it returns early from here on; finished_ is stored last with
// release ordering.
void CCameramanClient::On_Finished() {
    LogClient("On_Finished", QStringLiteral("(%1) + th=%2").arg(name_, ThreadId()));
    if (in_use_ && state_ == EConnectionState::WebSession) {
        state_ = EConnectionState::Stopping;
        StartDisconnectCamera();
    }
    in_use_ = false;
    delete ping_timer_;
    ping_timer_ = nullptr;
    delete reconnect_timer_;
    reconnect_timer_ = nullptr;
    if (socket_ != nullptr) {
        // Dropping every connection to this object first keeps close() from raising state, error
        // or disconnect signals into a client being torn down, so no reconnect is scheduled.
        socket_->disconnect(this);
        socket_->close();
        delete socket_;
        socket_ = nullptr;
    }
    if (worker_thread_) {
        LogClient("On_Finished", QStringLiteral("Finish thread WorkedTask..."));
        worker_->On_Stop();
        worker_thread_->quit();
        worker_thread_->wait();
        LogClient("On_Finished", QStringLiteral("Thread WorkedTask finished."));
        worker_.reset();
        worker_thread_.reset();
    }
    LogClient("On_Finished", QStringLiteral("(%1) -").arg(name_));
    finished_.store(true, std::memory_order_release);
}

}  // namespace cameraman

#pragma once
// The TLS control connection to one camera: connects, authorises through the
// command worker, keeps the link alive with pings, reconnects after every
// loss, turns the stream session's wishes into start/stop_web_session and
// reports the camera's state back through signals.
//
// Threads. The stream session moves the client to its "Cameraman thread" and
// talks to it only through queued signals; every slot, the socket, the timers
// and all sending live on that thread. Received packets are queued for the
// command worker on the "WorkedTask thread" (CWorkThreadTask), which judges
// them, writes the few fields listed under "Written by the worker" below and
// asks for everything else (state changes, signals, commands) through queued
// invocations, so those run on the Cameraman thread in arrival order.
//
// Lock order: answer_mutex_ -> the worker's mutex. send_mutex_ and
// params_mutex_ are terminal: nothing else is taken while holding them, and
// params_mutex_ is never held across a send.

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QQueue>
#include <QString>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "webcam/base/thread_annotations.h"
#include "webcam/cameraman/connection_params.h"
#include "webcam/cameraman/control_packet.h"
#include "webcam/cameraman/frame_rate.h"
#include "webcam/cameraman/rapidjson.h"

class QSslSocket;
class QThread;
class QTimer;

namespace cameraman {

class CWorkThreadTask;

class CCameramanClient : public QObject {
    Q_OBJECT
    friend class CWorkThreadTask;

public:
    enum class EConnectionState {
        Idle = 0,
        Connecting = 1,
        Connected = 2,
        WebSession = 3,
        Stopping = 4,
    };

    // Progress of turning the camera's UVC/NDI/SRT modes off before set_time.
    enum class UnlockState : uint32_t {
        kDone = 0,       // nothing (more) to turn off
        kSent = 1,       // set_settings went out
        kConfirmed = 2,  // the camera answered it
        kWanted = 3,     // get_settings found modes to turn off
    };

    // The ping interval told to the camera in start_web_session.
    static constexpr int kPingIntervalSeconds = 10;
    // Every fall of the socket to Unconnected is retried after this long.
    static constexpr int kReconnectDelayMs = 2000;
    // How long shutdown waits for the camera to confirm stop_web_session.
    static constexpr int kStopAnswerWaitMs = 1000;
    static constexpr uint64_t kClientFeatures = 1;
    static constexpr uint32_t kClientType = 3;

    // Back-pressure against a camera that sends faster than the worker judges
    // packets: at most this many received packets wait or are being handled;
    // beyond it the socket is not read (its buffer is kept small too), so TCP
    // holds the camera back instead of this process growing.
    static constexpr int kMaxAnswersInFlight = 128;
    static constexpr qint64 kReadBufferBytes = 64 * 1024;
    // Commands are written without waiting for the network; a camera that
    // leaves this much unread has stopped reading, and the send fails.
    static constexpr qint64 kMaxSendBacklogBytes = 1024 * 1024;

    // The client's own pacing; tests shorten it instead of waiting seconds.
    struct Timing {
        int ping_interval_ms = kPingIntervalSeconds * 1000;
        int reconnect_delay_ms = kReconnectDelayMs;
        int stop_answer_wait_ms = kStopAnswerWaitMs;
    };

    CCameramanClient(const QHostAddress& host, quint16 port, const QString& name,
                     const QString& client_id, const QString& app_name, const QString& app_version,
                     QObject* parent = nullptr);
    ~CCameramanClient() override;

    CCameramanClient(const CCameramanClient&) = delete;
    CCameramanClient& operator=(const CCameramanClient&) = delete;

    const QString& name() const { return name_; }

    // Owner's thread, before the client's thread starts.
    void SetTiming(const Timing& timing);

    // Received packets queued for the worker or being handled by it.
    int answersInFlight() const { return answers_in_flight_.load(); }

signals:
    void cameraConnected();
    void cameraDisconnected(const QString& name);
    void cameraError(const QString& name, const QString& err_descr);
    void cameraReconnecting(const QString& name);
    void cameraAutorizeFinished(int err_code, const QString& err_msg, const QString& pwd);
    void cameraShouldDisconnect();
    void webSessionStarted(int prot_ver, quint64 start_timestamp, quint16 sync_port,
                           uint sync_session_id, int streaming_interface,
                           const QString& firmware_version, const QString& serial_number,
                           int streaming, int recording, int camera_type, int enc_type,
                           quint64 features, quint16 mvtp_pgm_port);
    void webSessionStopped();
    void finished();
    // Every command is requested through this signal (queued to
    // On_sendCameraCommand), so all sending happens on the Cameraman thread.
    void sendCameraCommand(quint32 code);

public slots:
    // Connected to the Cameraman thread's started() and finished().
    void On_Process();
    void On_Finished();

    // Driven by the stream session.
    void On_StartConnectCamera(const QString& pwd, quint32 video_width, quint32 video_height,
                               int enc_type, quint32 video_bitrate_max_kbps,
                               quint32 video_bitrate_min_kbps, quint32 audio_bitrate_kbps,
                               const cameraman::SVideoFrameRate& frame_rate, bool disconnect_all);
    void On_ChangeVideoFormat(quint32 video_width, quint32 video_height, int enc_type,
                              quint32 video_bitrate_max_kbps, quint32 video_bitrate_min_kbps,
                              quint32 audio_bitrate_kbps,
                              const cameraman::SVideoFrameRate& frame_rate);
    void On_StartMvtpSession();
    void On_StopMvtpSession();

    // Invoked by the worker (queued).
    void On_ConnectionDone();
    void On_WebSessionStarted();
    void On_WebSessionStopped();
    void On_DisconnectionOccurred(const QString& err);
    void On_ShouldDisconnect();

private slots:
    void On_sendCameraCommand(quint32 code);
    void On_PingTimerEvent();
    void On_ReadData();
    void On_SocketEncrypted();
    void On_SocketError(QAbstractSocket::SocketError error);
    void On_SocketDisconnected();
    void On_SocketStateChanged(QAbstractSocket::SocketState state);
    void On_Reconnecting();

protected:
    // What differs per camera kind. The two answer handlers run on the
    // WorkedTask thread; GetSettingsCmd runs on the Cameraman thread.
    virtual void AuthorizeResult(SCameraAnswer& answer, rapidjson::Document& document) = 0;
    virtual void GetSettingsResult(SCameraAnswer& answer, rapidjson::Document& document) = 0;
    virtual bool GetSettingsCmd() = 0;
    // The outgoing command name of a code (the default table).
    virtual QString CommandName(quint32 code) const;

    // Any thread: have code `code` built and sent on the Cameraman thread.
    void RequestCommand(quint32 code);
    // Any thread: queued On_ConnectionDone().
    void InvokeConnectionDone();
    // Any thread: queued cameraAutorizeFinished(code, text, the tried password).
    void ReportAuthorization(int err_code, const QString& err_msg);
    // Any thread: authorize again after `delay_ms`.
    void RetryAuthorizeLater(int delay_ms);
    // Cameraman thread: the get_settings body, "settings" listing `settings`.
    bool SendGetSettings(std::initializer_list<const char*> settings);

    // Runs `f(active, requested)` under the parameter lock. `f` must not send,
    // log at length or call back into the client.
    template <typename F>
    auto WithParams(F&& f) ORVO_EXCLUDES(params_mutex_) {
        transport::MutexLock lock(params_mutex_);
        return f(active_, requested_);
    }

    void SetAwaitingPassword(bool awaiting) { awaiting_password_.store(awaiting); }
    void SetUnlockState(UnlockState state) { unlock_state_.store(state); }

private:
    // Command bodies (Cameraman thread); each returns whether Send succeeded.
    bool AuthorizeCmd();
    bool StartWebSessionCmd();
    bool StopWebSessionCmd();
    bool PingCmd();
    bool SetTimeCmd();
    bool SetSettingsCmd();
    bool StartMvtpCmd();
    bool StopMvtpCmd();
    bool DisconnectOtherClientsCmd();
    // Sends a built command under the send lock; logs a failure with
    // "Sending data error" unless `log_name` is null. `log_json`, when not
    // null, is what the log shows instead of `json` (a masked password).
    bool SendCommand(const char* log_name, const QByteArray& json,
                     const QByteArray& log_json = QByteArray());

    // Cameraman thread, send lock held by the caller.
    bool Send_locked(const QByteArray& json, const QByteArray& log_json, QString& error)
        ORVO_REQUIRES(send_mutex_);
    // Worker thread: `count` packets were handled; resumes reading when the
    // client had stopped for the worker to catch up.
    void AnswersHandled(int count);
    void StopCamera();
    void StartDisconnectCamera();
    void ConnectSocket();

    // Shared with the worker.
    transport::Mutex answer_mutex_;
    QQueue<SCameraAnswer> answers_ ORVO_GUARDED_BY(answer_mutex_);
    std::atomic<int> answers_in_flight_{0};
    // Reading stopped at kMaxAnswersInFlight; the worker resumes it.
    std::atomic<bool> read_paused_{false};

    mutable transport::Mutex params_mutex_;
    SConnectionParams active_ ORVO_GUARDED_BY(params_mutex_);
    SConnectionParams requested_ ORVO_GUARDED_BY(params_mutex_);

    // Written by the worker, read on the Cameraman thread.
    std::atomic<bool> awaiting_password_{false};
    std::atomic<bool> restart_pending_{false};
    std::atomic<bool> ping_outstanding_{false};
    std::atomic<UnlockState> unlock_state_{UnlockState::kDone};
    std::atomic<bool> stop_pending_{false};

    transport::Mutex send_mutex_;  // serialises building-and-sending of commands

    // Set last by On_Finished on the Cameraman thread and read first by the
    // destructor on the owner's thread: it orders the teardown before the
    // destruction even when the owner's wait saw the thread already gone.
    std::atomic<bool> finished_{false};

    // -- Cameraman thread only (set at construction before the thread runs).
    bool in_use_ = false;
    const QString name_;
    const QHostAddress host_;
    const quint16 port_;
    const QString client_id_;
    const QString app_name_;
    const QString app_version_;
    Timing timing_;
    EConnectionState state_ = EConnectionState::Idle;
    QAbstractSocket::SocketState last_socket_state_ = QAbstractSocket::UnconnectedState;
    SVideoFrameRate frame_rate_;
    uint32_t sync_session_id_ = 1;
    CControlStreamReader reader_;
    QSslSocket* socket_ = nullptr;       // owned; created by On_Process
    QTimer* ping_timer_ = nullptr;       // child
    QTimer* reconnect_timer_ = nullptr;  // child, single shot

    // Owned. The worker lives on the worker thread; both are deleted by
    // On_Finished (or the destructor) after the thread has ended.
    std::unique_ptr<QThread> worker_thread_;
    std::unique_ptr<CWorkThreadTask> worker_;
};

}  // namespace cameraman

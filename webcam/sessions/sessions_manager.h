#pragma once
// The single owner of everything that feeds the virtual camera and
// microphone: one stream session per added camera, the device pair, a
// 200 ms poll of which picture height an application reads (starting,
// re-sizing and, after 10 s without a reader, stopping the camera's
// stream), the idle-animation output thread, and the frame sink through
// which the sessions' pictures and audio reach the devices.
//
// Threads: the GUI thread runs every public operation, the 200 ms poll and
// the 4 s statistics timer. The output thread runs the animation. Session
// decoder threads call OnVideoFrame (which only try-locks) and OnAudioFrame
// (no lock). One non-recursive mutex guards the device map, every record and
// the animation buffers; no signal is emitted and no session destroyed under it.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webcam/sessions/idle_animation.h"
#include "webcam/sessions/session_devices.h"
#include "webcam/sessions/stream_session_base.h"
#include "webcam/sessions/stream_types.h"

class QTimer;

class QStreamSessionsManager : public QObject, public IStreamFrameObserver {
    Q_OBJECT

public:
    static constexpr int kClientPollMs = 200;
    static constexpr int kStatsIntervalMs = 4000;
    static constexpr int64_t kClientTimeoutMs = 10'000;
    static constexpr int64_t kMagicClientId = 1;
    static constexpr const char* kMagicCameraId = "magic-id";

    static constexpr const char* kAnimation1080p = ":/animation/images/animation_1080p.bin";
    static constexpr const char* kAnimation720p = ":/animation/images/animation_720p.bin";
    static constexpr const char* kAnimation480p = ":/animation/images/animation_480p.bin";

    // What a new session is built from.
    struct SessionArgs {
        QString id;
        QHostAddress ip;
        quint16 port = 0;
        QHostAddress local_ip;
        VideoResolution resolution = resolution::k480p;
        IStreamFrameObserver* observer = nullptr;
        int64_t host_base_ns = 0;
        int kind = 0;
        qint64 source_type = 0;
        QString os;
        QString password;
        bool disconnect_all = false;
        bool hevc = false;
    };
    using SessionFactory = std::function<std::shared_ptr<QStreamSessionBase>(const SessionArgs&)>;

    // Everything the manager takes from outside; the default constructor
    // fills in the real ones.
    struct Dependencies {
        std::unique_ptr<ISessionDevices> devices;
        SessionFactory make_session;
        // Steady nanoseconds for the client activity.
        std::function<int64_t()> steady_now;
        // HostClock nanoseconds for added_at and the animation's stamps.
        std::function<int64_t()> host_now;
        // The output thread's pacing clock.
        std::shared_ptr<animation::ISteadyClock> animation_clock;
        // Reads an animation file ("" when it cannot).
        std::function<QByteArray(const QString& path)> load_animation;
        bool start_poll_timer = true;
        bool start_output_thread = true;
    };

    // Builds the device manager and the device handles from the program's
    // folder, the real sessions and clocks and the compiled-in animations.
    explicit QStreamSessionsManager(QObject* parent = nullptr);
    // Throws std::runtime_error when an animation cannot be read
    // ("QStreamSessionsManager: Can't load 1080p animation binary", ...).
    QStreamSessionsManager(Dependencies dependencies, QObject* parent = nullptr);
    // Stops and joins the output thread, then destroys the sessions (their
    // threads end) and the devices.
    ~QStreamSessionsManager() override;

    QStreamSessionsManager(const QStreamSessionsManager&) = delete;
    QStreamSessionsManager& operator=(const QStreamSessionsManager&) = delete;

    void AddDevice(const QString& id, const QString& name, const QHostAddress& ip, quint16 port,
                   const QHostAddress& local_ip, int source_type, const QString& os,
                   const QString& password, bool disconnect_all, bool hevc, int kind);
    void RemoveDevice(const QString& id);
    void AuthorizeDevice(const QString& id, const QString& password);
    QString CurrentDeviceId();
    bool HasActiveClients() const;
    void ResumeIdleAnimation(const QString& id);
    void SetForcedFullHD(bool forced) { forced_full_hd_ = forced; }

    void DeviceStreamStart(const std::string& camera_id, VideoResolution resolution,
                           int64_t client_id, bool clear_live);
    void DeviceStreamStop(const std::string& camera_id, int64_t client_id);
    void UpdateClientActivityMap();

    // One tick of the output thread: tick k of the animation at host time
    // `host_now_ns`. Public so the pacing and the writing are testable apart.
    void AnimationTick(uint64_t k, int64_t host_now_ns);

    // IStreamFrameObserver (session decoder threads).
    void OnVideoFrame(int64_t timestamp, uint32_t format, uint32_t width, uint32_t height,
                      const uint8_t* plane0, uint32_t stride0, const uint8_t* plane1,
                      uint32_t stride1, const uint8_t* plane2, uint32_t stride2) override;
    void OnAudioFrame(uint32_t param1, uint32_t param2, const uint8_t* samples, uint64_t length,
                      int64_t timestamp) override;

    // For tests and diagnostics: the state of one camera under the lock.
    struct CameraState {
        bool exists = false;
        VideoResolution current_resolution = resolution::k480p;
        int64_t last_timestamp = 0;
        bool live_video = false;
        std::map<int64_t, std::pair<bool, VideoResolution>> clients;  // started, resolution
    };
    CameraState CameraStateOf(const QString& id);
    size_t ActivityCount() const { return activity_.size(); }
    int statsTimerId() const { return stats_timer_id_; }

public slots:
    void ResetDebugInfo();
    void SlotTimerClientUpdate();

signals:
    void sessionConnected(const QString& name);
    void sessionDisconnected(const QString& name);
    void sessionReconnecting(const QString& name);
    void sessionError(const QString& name, const QString& err);
    void sessionAuthorized(const QString& id, int err_code, const QString& err_msg,
                           const QString& pwd);
    void sessionSyncStats(const QString& name, const QString& dbg);
    void sessionAudioStats(const QString& name, const QString& dbg);
    void sessionVideoStats(const QString& name, const QString& dbg);
    void sessionUserStats(const QString& name, double bitrate, const QString& resolution,
                          const QString& enc_type);
    void sessionShouldDisconnect(const QString& id);
    void sessionVideoStarted(const QString& fw_version, const QString& serial_number,
                             qint64 source_type, const QString& os);
    void sessionVideoStopped(const QString& fw_version, const QString& serial_number,
                             qint64 source_type, const QString& os, qint64 duration);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    struct DeviceClient {
        bool started = false;
        VideoResolution resolution = resolution::k480p;
    };
    struct ClientActivity {
        int64_t last_activity = 0;
        VideoResolution resolution = resolution::k480p;
    };
    struct DeviceRecord {
        QHostAddress ip;
        quint16 port = 0;
        QHostAddress local_ip;
        QString password;
        bool disconnect_all = false;
        bool hevc = false;
        int64_t added_at = 0;
        std::map<int64_t, DeviceClient> clients;
        std::shared_ptr<QStreamSessionBase> session;
        VideoResolution current_resolution = resolution::k480p;
        int64_t last_timestamp = 0;
        bool live_video = false;
    };
    using DeviceMap = std::map<std::string, DeviceRecord>;

    void ChangeResolution_locked(const std::string& camera_id);
    // The first camera in id order that has a session; end() when none.
    DeviceMap::iterator FirstCameraWithSession_locked();
    void ReportUserStats();
    void AnimationThread();
    void ConnectSession(QStreamSessionBase* session);

    std::unique_ptr<ISessionDevices> devices_;
    SessionFactory make_session_;
    std::function<int64_t()> steady_now_;
    std::function<int64_t()> host_now_;
    std::shared_ptr<animation::ISteadyClock> animation_clock_;

    // GUI thread only.
    std::map<int64_t, ClientActivity> activity_;
    VideoResolution last_client_resolution_ = resolution::k480p;
    std::unique_ptr<QTimer> client_timer_;

    std::mutex mutex_;
    DeviceMap devices_map_;  // mutex_
    bool forced_full_hd_ = false;
    std::vector<QByteArray> animations_;         // read-only after construction
    std::vector<std::vector<uint8_t>> buffers_;  // mutex_ (output thread)
    std::atomic<bool> running_{true};
    std::unique_ptr<std::thread> output_thread_;
    int stats_timer_id_ = 0;
};

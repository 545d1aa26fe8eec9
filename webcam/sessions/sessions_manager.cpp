/*
 * Runs the manager that feeds the virtual camera and microphone: a map keyed by camera id whose
 * records hold each camera's session, its clients, its current resolution and its last written
 * timestamp. A 200 ms poll reads the video device's status and picture height and turns them into
 * start, resize and stop calls on the first camera with a session. An output thread writes the
 * idle animation for cameras not showing live video. Session decoder threads push live pictures
 * and audio straight to the devices. The mutex guards the map and the animation buffers, while
 * signals and session destruction stay outside it.
 */
#include "webcam/sessions/sessions_manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QTimerEvent>

#include <chrono>
#include <stdexcept>

#include "webcam/base/host_clock.h"
#include "webcam/base/log/app_log.h"
#include "webcam/sessions/stream_session.h"

namespace {

// Turns a C string into a QString so it can fill a %1 slot in log messages.
QString Op(const char* op) {
    return QLatin1String(op);
}

// Returns an empty QByteArray when the file cannot be opened. The constructor treats empty as a
// load failure and throws.
QByteArray ReadResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Nanoseconds from std::chrono::steady_clock. This is the default for steady_now_, and it drives
// the client activity timeout.
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The production wiring. Building IoControlDevices checks the installed devices and opens both
// handles, so a failure there throws out of the default constructor.
QStreamSessionsManager::Dependencies RealDependencies() {
    QStreamSessionsManager::Dependencies d;
    d.devices = std::make_unique<IoControlDevices>(QCoreApplication::applicationDirPath());
    d.make_session = [](const QStreamSessionsManager::SessionArgs& a) {
        return std::make_shared<QStreamSession>(a.id, a.id, a.ip, a.port, a.local_ip, a.resolution,
                                                a.observer, a.host_base_ns, a.kind, a.source_type,
                                                a.os, a.password, a.disconnect_all, a.hevc);
    };
    // The HostClock is held by shared_ptr inside the lambda, so it lives as long as any copy of
    // host_now.
    auto host_clock = std::make_shared<HostClock>();
    d.host_now = [host_clock] { return host_clock->now(); };
    d.steady_now = SteadyNowNs;
    d.animation_clock = std::make_shared<animation::SystemSteadyClock>();
    d.load_animation = ReadResource;
    return d;
}

}  // namespace

QStreamSessionsManager::QStreamSessionsManager(QObject* parent)
    : QStreamSessionsManager(RealDependencies(), parent) {}

// Missing clocks fall back to real ones, so a test may leave them unset. The devices and the
// session factory are used unchecked, so callers must supply them.
QStreamSessionsManager::QStreamSessionsManager(Dependencies d, QObject* parent)
    : QObject(parent),
      devices_(std::move(d.devices)),
      make_session_(std::move(d.make_session)),
      steady_now_(d.steady_now ? std::move(d.steady_now) : SteadyNowNs),
      host_now_(std::move(d.host_now)),
      animation_clock_(d.animation_clock ? std::move(d.animation_clock)
                                         : std::make_shared<animation::SystemSteadyClock>()) {
    if (!host_now_) {
        auto host_clock = std::make_shared<HostClock>();
        host_now_ = [host_clock] { return host_clock->now(); };
    }
    // The poll timer is always created and connected. Only start_poll_timer decides whether it
    // runs, so tests can drive UpdateClientActivityMap by hand.
    client_timer_ = std::make_unique<QTimer>();
    connect(client_timer_.get(), &QTimer::timeout, this,
            &QStreamSessionsManager::SlotTimerClientUpdate);
    if (d.start_poll_timer)
        client_timer_->start(kClientPollMs);

    // animations_ is indexed by VideoResolution, so it is sized to resolution::kCount before the
    // three files are stored at their resolution's slot.
    const auto load = d.load_animation ? d.load_animation : ReadResource;
    animations_.resize(resolution::kCount);
    struct Entry {
        VideoResolution index;
        const char* path;
        const char* message;
    };
    const Entry entries[] = {
        {resolution::k1080p, kAnimation1080p,
         "QStreamSessionsManager: Can't load 1080p animation binary"},
        {resolution::k720p, kAnimation720p,
         "QStreamSessionsManager: Can't load 720p animation binary"},
        {resolution::k480p, kAnimation480p,
         "QStreamSessionsManager: Can't load 480p animation binary"},
    };
    // The first file that reads as empty throws. By then the poll timer may already be running,
    // but the output thread has not been started.
    for (const Entry& e : entries) {
        animations_[e.index] = load(QLatin1String(e.path));
        if (animations_[e.index].isEmpty())
            throw std::runtime_error(e.message);
    }
    // One scratch picture buffer per resolution. They are sized lazily by AnimationTick.
    buffers_.resize(resolution::kCount);
    // The thread starts last, so AnimationThread never sees half-built animations, buffers or
    // clocks.
    if (d.start_output_thread)
        output_thread_ = std::make_unique<std::thread>([this] { AnimationThread(); });
}

QStreamSessionsManager::~QStreamSessionsManager() {
    // The output thread sees running_ as false and leaves its loop. Joining it first means no
    // AnimationTick can touch devices_map_ or devices_ during teardown.
    running_ = false;
    if (output_thread_ && output_thread_->joinable())
        output_thread_->join();
    client_timer_.reset();
    // Sessions end their threads outside the lock; their decoder threads
    // may still write through OnVideoFrame (try-lock) meanwhile.
    DeviceMap sessions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions.swap(devices_map_);
    }
    sessions.clear();
    // The devices go last because session threads write through OnVideoFrame and OnAudioFrame
    // until the sessions above are destroyed.
    devices_.reset();
}

// Relays each session signal to the manager's signal of the same name. The queued connections
// deliver them through this object's event loop, so a signal emitted on a session thread, or while
// the mutex is held, reaches receivers later on the manager's thread.
void QStreamSessionsManager::ConnectSession(QStreamSessionBase* s) {
    const auto q = Qt::QueuedConnection;
    using B = QStreamSessionBase;
    using M = QStreamSessionsManager;
    connect(s, &B::sessionConnected, this, &M::sessionConnected, q);
    connect(s, &B::sessionDisconnected, this, &M::sessionDisconnected, q);
    connect(s, &B::sessionReconnecting, this, &M::sessionReconnecting, q);
    connect(s, &B::sessionError, this, &M::sessionError, q);
    connect(s, &B::sessionAuthorized, this, &M::sessionAuthorized, q);
    connect(s, &B::sessionShouldDisconnect, this, &M::sessionShouldDisconnect, q);
    connect(s, &B::sessionSyncStats, this, &M::sessionSyncStats, q);
    connect(s, &B::sessionAudioStats, this, &M::sessionAudioStats, q);
    connect(s, &B::sessionVideoStats, this, &M::sessionVideoStats, q);
    connect(s, &B::sessionVideoStarted, this, &M::sessionVideoStarted, q);
    connect(s, &B::sessionVideoStopped, this, &M::sessionVideoStopped, q);
}

void QStreamSessionsManager::AddDevice(const QString& id, const QString& /*name*/,
                                       const QHostAddress& ip, quint16 port,
                                       const QHostAddress& local_ip, int source_type,
                                       const QString& os, const QString& password,
                                       bool disconnect_all, bool hevc, int kind) {
    // The name argument is not used anywhere; local_ip appears only in this log line.
    applog::Log(QStringLiteral("QStreamSessionsManager::%1: AddDevice local_ip=%2")
                    .arg(Op("AddDevice"), local_ip.toString()));
    DeviceRecord record;
    record.ip = ip;
    record.port = port;
    record.local_ip = local_ip;
    record.password = password;
    record.disconnect_all = disconnect_all;
    record.hevc = hevc;
    record.added_at = host_now_();

    // A duplicate id keeps the existing record and its session; the new record built above is
    // simply discarded.
    const std::string key = id.toStdString();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (devices_map_.find(key) == devices_map_.end()) {
            SessionArgs args;
            args.id = id;
            args.ip = ip;
            args.port = port;
            args.local_ip = local_ip;
            // Every new session starts at 480p. Larger sizes come later through
            // ChangeResolution_locked when a client asks.
            args.resolution = resolution::k480p;
            args.observer = this;
            args.host_base_ns = record.added_at;
            args.kind = kind;
            args.source_type = source_type;
            args.os = os;
            args.password = password;
            args.disconnect_all = disconnect_all;
            args.hevc = hevc;
            // A failing construction (an unknown kind) leaves no record.
            record.session = make_session_(args);
            if (record.session) {
                // Detaching any Qt parent leaves the shared_ptr as the session's only owner, so
                // RemoveDevice and the destructor decide when it dies.
                record.session->setParent(nullptr);
                ConnectSession(record.session.get());
            }
            // The record is stored even when the factory returned null. The operations below check
            // record.session before use.
            devices_map_.emplace(key, std::move(record));
        }
    }
    // The first AddDevice, including a duplicate, starts the 4 s statistics timer and reports at
    // once. RemoveDevice stops it when the map becomes empty.
    if (stats_timer_id_ == 0) {
        stats_timer_id_ = startTimer(kStatsIntervalMs, Qt::CoarseTimer);
        ReportUserStats();
    }
}

void QStreamSessionsManager::RemoveDevice(const QString& id) {
    std::shared_ptr<QStreamSessionBase> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_map_.find(id.toStdString());
        if (it != devices_map_.end()) {
            session = std::move(it->second.session);
            devices_map_.erase(it);
        }
        // This runs even when the id was unknown, so the timer stops whenever the map is empty.
        if (devices_map_.empty() && stats_timer_id_ != 0) {
            killTimer(stats_timer_id_);
            stats_timer_id_ = 0;
        }
    }
    // Destroyed outside the lock: it ends the camera's threads, whose last
    // pictures still come through OnVideoFrame.
    session.reset();
}

// Holding the lock during Authorize keeps RemoveDevice from destroying the session mid-call. The
// stored password is updated only when a session exists.
void QStreamSessionsManager::AuthorizeDevice(const QString& id, const QString& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_map_.find(id.toStdString());
    if (it == devices_map_.end()) {
        applog::Log(QStringLiteral("%1: Error, no device %2").arg(Op("AuthorizeDevice"), id));
        return;
    }
    if (!it->second.session) {
        applog::Log(QStringLiteral("%1: Error, no stream session for device %2")
                        .arg(Op("AuthorizeDevice"), id));
        return;
    }
    it->second.password = password;
    it->second.session->Authorize(password);
}

// std::map iterates ids in sorted order, so this returns the smallest id that has a session, or an
// empty QString.
QString QStreamSessionsManager::CurrentDeviceId() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, record] : devices_map_) {
        if (record.session)
            return QString::fromStdString(id);
    }
    return {};
}

bool QStreamSessionsManager::HasActiveClients() const {
    // The flags change on the GUI thread only, which is the caller's.
    for (const auto& [id, record] : devices_map_) {
        for (const auto& [client, state] : record.clients) {
            if (state.started)
                return true;
        }
    }
    return false;
}

// Clearing live_video lets AnimationTick write the idle animation for this camera again once its
// stamps pass last_timestamp.
void QStreamSessionsManager::ResumeIdleAnimation(const QString& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_map_.find(id.toStdString());
    if (it != devices_map_.end())
        it->second.live_video = false;
}

QStreamSessionsManager::DeviceMap::iterator
QStreamSessionsManager::FirstCameraWithSession_locked() {
    for (auto it = devices_map_.begin(); it != devices_map_.end(); ++it) {
        if (it->second.session)
            return it;
    }
    return devices_map_.end();
}

// Works on the first camera that has a session; camera_id appears only in the log. A client
// already started is refused. Otherwise the client is marked started at the requested size, and
// the camera is resized to the largest started request. Streaming is asked for only when this
// client is the sole started one, because other started clients mean the stream is already
// running.
void QStreamSessionsManager::DeviceStreamStart(const std::string& camera_id,
                                               VideoResolution resolution, int64_t client_id,
                                               bool clear_live) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = FirstCameraWithSession_locked();
    if (it == devices_map_.end()) {
        applog::Log(QStringLiteral("%1: No such camera %2 !!!!")
                        .arg(Op("DeviceStreamStart"), QString::fromStdString(camera_id)),
                    2);
        return;
    }
    DeviceRecord& record = it->second;
    auto client = record.clients.find(client_id);
    if (client != record.clients.end() && client->second.started) {
        applog::Log(QStringLiteral("%1: Error this client has been already started ")
                        .arg(Op("DeviceStreamStart")));
        return;
    }
    // The client's entry is created on first use; a known but stopped client is reused and
    // restarted.
    if (client == record.clients.end())
        client = record.clients.emplace(client_id, DeviceClient()).first;
    client->second.started = true;
    client->second.resolution = resolution;
    applog::Log(QStringLiteral("%1: %2 ").arg(Op("DeviceStreamStart"),
                                              QLatin1String(VideoResolutionName(resolution))));
    // Called before the sole-client check, so a second client asking for more than the current
    // size still enlarges the stream.
    ChangeResolution_locked(it->first);
    for (const auto& [other_id, other] : record.clients) {
        if (other_id != client_id && other.started)
            return;
    }
    if (record.session) {
        // clear_live resumes the animation until live frames arrive. The resize path passes false,
        // so live video is kept across a stop-and-start.
        if (clear_live)
            record.live_video = false;
        record.session->StartStreaming();
    } else {
        applog::Log(QStringLiteral("%1: Invalid stream session for device %2")
                        .arg(Op("DeviceStreamStart"), QString::fromStdString(it->first)));
    }
}

// An unknown client_id is ignored. The stopped client is erased, not just flagged. If another
// client is still started, only the resolution is recomputed, which may shrink it. When none
// remain, the session stops streaming.
void QStreamSessionsManager::DeviceStreamStop(const std::string& camera_id, int64_t client_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = FirstCameraWithSession_locked();
    if (it == devices_map_.end()) {
        applog::Log(QStringLiteral("%1: No such camera %2 !!!!")
                        .arg(Op("DeviceStreamStop"), QString::fromStdString(camera_id)),
                    2);
        return;
    }
    DeviceRecord& record = it->second;
    auto client = record.clients.find(client_id);
    if (client == record.clients.end())
        return;
    client->second.started = false;
    record.clients.erase(client);
    for (const auto& [other_id, other] : record.clients) {
        if (other.started) {
            ChangeResolution_locked(it->first);
            return;
        }
    }
    if (record.session) {
        record.session->StopStreaming();
    } else {
        applog::Log(QStringLiteral("%1: Invalid stream session for device %2")
                        .arg(Op("DeviceStreamStop"), QString::fromStdString(it->first)));
    }
    applog::Log(QStringLiteral("%1: client count = %2")
                    .arg(Op("DeviceStreamStop"))
                    .arg(record.clients.size()));
}

// Picks the largest resolution among started clients, never below 480p, relying on
// VideoResolution's ordering. For example, started clients at 720p and 1080p give 1080p. No call
// is made when that already matches current_resolution, and current_resolution is updated even
// without a session.
void QStreamSessionsManager::ChangeResolution_locked(const std::string& camera_id) {
    auto it = devices_map_.find(camera_id);
    if (it == devices_map_.end()) {
        applog::Log(QStringLiteral("%1: invalid orvo id %2")
                        .arg(Op("ChangeResolution_locked"), QString::fromStdString(camera_id)),
                    2);
        return;
    }
    DeviceRecord& record = it->second;
    VideoResolution target = resolution::k480p;
    for (const auto& [client_id, client] : record.clients) {
        if (client.started && client.resolution > target)
            target = client.resolution;
    }
    if (target == record.current_resolution)
        return;
    if (record.session) {
        record.session->ChangeVideoFormat(target);
    } else {
        applog::Log(QStringLiteral("%1: invalid stream session for orvo %2")
                        .arg(Op("ChangeResolution_locked"), QString::fromStdString(camera_id)),
                    2);
    }
    record.current_resolution = target;
}

// Called on the GUI thread every 200 ms. It turns the devices' status into the synthetic client
// kMagicClientId: it starts that client when either device reports a reader, restarts it at a new
// size when the height changes, and stops it after more than 10 s with no report.
void QStreamSessionsManager::UpdateClientActivityMap() {
    const char* op = "UpdateClientActivityMap";
    uint32_t word1 = 0;
    uint32_t height = 0;
    uint32_t word3 = 0;
    const uint32_t video_status = devices_->VideoStatus(&word1, &height, &word3);
    // A failed status query skips the whole tick, including the timeout check, so activity_ keeps
    // its entries until a query succeeds.
    if (video_status == ISessionDevices::kStatusFailed)
        return;
    VideoResolution res = last_client_resolution_;
    // Only heights 480, 720 and 1080 are mapped. Any other height, or a zero video status with
    // only audio active, keeps last_client_resolution_. For example, a reader that asked for 720
    // and then reports 600 stays at 720p.
    if (video_status != 0) {
        if (height == 480)
            res = resolution::k480p;
        else if (height == 720)
            res = resolution::k720p;
        else if (height == 1080)
            res = resolution::k1080p;
    }
    const uint32_t audio_status = devices_->AudioStatus();
    if (audio_status == ISessionDevices::kStatusFailed)
        return;

    if (video_status != 0 || audio_status != 0) {
        auto entry = activity_.find(kMagicClientId);
        if (entry == activity_.end()) {
            applog::Log(QStringLiteral("%1: client start: audio status=%2; video status=%3")
                            .arg(Op(op))
                            .arg(audio_status)
                            .arg(video_status));
            activity_[kMagicClientId] = ClientActivity{steady_now_(), res};
            // Remembered at once: a height the table does not know on the
            // very next tick keeps this one rather than falling back to 480p.
            last_client_resolution_ = res;
            // The first report starts the camera at the reader's size and clears live video, so
            // the animation shows until the session delivers pictures.
            DeviceStreamStart(kMagicCameraId, res, kMagicClientId, true);
        } else {
            entry->second.last_activity = steady_now_();
            // Set from the old entry before the comparison. If the size changes,
            // last_client_resolution_ holds the old value until the next tick.
            last_client_resolution_ = entry->second.resolution;
            if (entry->second.resolution != res) {
                applog::Log(QStringLiteral("%1: client video res changed from %2 to %3")
                                .arg(Op(op),
                                     QLatin1String(VideoResolutionName(entry->second.resolution)),
                                     QLatin1String(VideoResolutionName(res))));
                // The stop erases the client and, as the only one, stops streaming. The start then
                // re-creates it at the new size and restarts the stream.
                DeviceStreamStop(kMagicCameraId, kMagicClientId);
                entry->second.resolution = res;
                DeviceStreamStart(kMagicCameraId, res, kMagicClientId, false);
            }
        }
    }

    const int64_t now = steady_now_();
    for (auto it = activity_.begin(); it != activity_.end();) {
        // Steady nanoseconds become whole milliseconds, truncated. Removal needs strictly more
        // than 10,000 ms, so an entry last seen 10,000,999,999 ns ago (10,000 ms) survives one
        // more poll.
        const int64_t elapsed_ms = (now - it->second.last_activity) / 1'000'000;
        if (elapsed_ms > kClientTimeoutMs) {
            applog::Log(QStringLiteral("%1: Client %2 activity timeout %3ms")
                            .arg(Op(op))
                            .arg(it->first)
                            .arg(elapsed_ms));
            DeviceStreamStop(kMagicCameraId, it->first);
            it = activity_.erase(it);
        } else {
            ++it;
        }
    }

    // The restart targets the first record in id order. A tracked client that is missing there or
    // not started is started again at its remembered size. This recovers a stream whose client was
    // dropped while the reader kept reading. The start happens after the lock is released because
    // DeviceStreamStart takes the mutex itself.
    bool restart = false;
    int64_t restart_client = 0;
    VideoResolution restart_resolution = resolution::k480p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!activity_.empty() && !devices_map_.empty()) {
            const DeviceRecord& first = devices_map_.begin()->second;
            for (const auto& [client_id, activity] : activity_) {
                auto client = first.clients.find(client_id);
                if (client == first.clients.end() || !client->second.started) {
                    restart = true;
                    restart_client = client_id;
                    restart_resolution = activity.resolution;
                    break;
                }
            }
        }
    }
    if (restart)
        DeviceStreamStart(kMagicCameraId, restart_resolution, restart_client, true);
}

void QStreamSessionsManager::SlotTimerClientUpdate() {
    UpdateClientActivityMap();
}

void QStreamSessionsManager::ResetDebugInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, record] : devices_map_) {
        if (record.session)
            record.session->ResetDebugInfo();
    }
}

// Only the statistics timer started in AddDevice is handled here; other timer ids are ignored.
void QStreamSessionsManager::timerEvent(QTimerEvent* event) {
    if (stats_timer_id_ != 0 && event->timerId() == stats_timer_id_)
        ReportUserStats();
}

// Collects, for each camera with a session that is not in its error state, the smoothed rate, the
// codec name and current_resolution as "widthxheight" from ResolutionTable. The result is one
// sessionUserStats per camera.
void QStreamSessionsManager::ReportUserStats() {
    struct Stats {
        QString id;
        double rate;
        QString resolution;
        QString codec;
    };
    std::vector<Stats> stats;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, record] : devices_map_) {
            if (!record.session)
                continue;
            const double rate = record.session->SmoothedRate();
            const QString codec =
                record.session->IsHevc() ? QStringLiteral("HEVC") : QStringLiteral("H.264");
            const ResolutionRow& row = ResolutionTable::Get(record.current_resolution);
            const QString text = QStringLiteral("%1x%2").arg(row.width).arg(row.height);
            if (!record.session->ErrorState())
                stats.push_back({QString::fromStdString(id), rate, text, codec});
        }
    }
    // Emitted after the lock: a direct receiver may call back in.
    for (const Stats& s : stats)
        emit sessionUserStats(s.id, s.rate, s.resolution, s.codec);
}

// Returns a copy, so the caller can inspect it without the lock. An unknown id gives exists false
// and default values.
QStreamSessionsManager::CameraState QStreamSessionsManager::CameraStateOf(const QString& id) {
    CameraState state;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_map_.find(id.toStdString());
    if (it == devices_map_.end())
        return state;
    state.exists = true;
    state.current_resolution = it->second.current_resolution;
    state.last_timestamp = it->second.last_timestamp;
    state.live_video = it->second.live_video;
    for (const auto& [client_id, client] : it->second.clients)
        state.clients[client_id] = {client.started, client.resolution};
    return state;
}

// ---------------------------------------------------------------- output

void QStreamSessionsManager::AnimationThread() {
    // RunAnimationLoop paces ticks on animation_clock_ and checks running_ between them, so the
    // destructor's store of false ends this thread. Each tick gets its index k and the current
    // host time.
    animation::RunAnimationLoop(
        *animation_clock_, [this] { return running_.load(); },
        [this](uint64_t k) { AnimationTick(k, host_now_()); });
}

void QStreamSessionsManager::AnimationTick(uint64_t k, int64_t host_now_ns) {
    // The animation stamp is derived from host time, so it is ordered against the stamps of live
    // frames in last_timestamp.
    const int64_t ts = devtime::Animation(host_now_ns);
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<VideoResolution, std::vector<std::string>> groups;
    // Only cameras not showing live video whose stamp moved forward are written. The first client
    // raises last_timestamp to ts, so later clients of the same camera fail the test. Each camera
    // therefore lands in at most one group per tick, under the resolution of its lowest client id.
    for (auto& [id, record] : devices_map_) {
        for (const auto& [client_id, client] : record.clients) {
            if (!record.live_video && ts > record.last_timestamp) {
                record.last_timestamp = ts;
                groups[client.resolution].push_back(id);
            }
        }
    }
    for (const auto& [res, ids] : groups) {
        if (res < 0 || res >= resolution::kCount)
            continue;
        const ResolutionRow& row = ResolutionTable::Get(res);
        std::vector<uint8_t>& buffer = buffers_[res];
        // The pictures are packed at two bytes per pixel. For example, a 640 by 480 row needs
        // 640*480*2 = 614,400 bytes, with a stride of 1280.
        const size_t bytes = size_t{row.width} * row.height * 2;
        if (buffer.size() != bytes)
            buffer.resize(bytes);
        const QByteArray& file = animations_[res];
        animation::FileInfo info;
        // A file of another picture size would be decoded past the buffer.
        if (!animation::ReadFileInfo(file, &info) || info.width != row.width ||
            info.height != row.height)
            continue;
        // k modulo the file's frame count loops the animation. A frame that fails to decode skips
        // this resolution for the tick, and last_timestamp stays raised.
        if (!DecodeAnimationFrame(buffer.data(), row.width * 2,
                                  static_cast<uint32_t>(k % info.frame_count), file))
            continue;
        // One identical write per camera in the group, all to the single video device.
        for (size_t i = 0; i < ids.size(); ++i) {
            devices_->WriteVideo(ts, IoControl::kPacked, row.width, row.height, buffer.data(),
                                 row.width * 2, nullptr, 0, nullptr, 0);
        }
    }
}

// Runs on a session decoder thread. Format 0 maps to the device's two-plane layout, 3 to three
// planes, and anything else to packed.
void QStreamSessionsManager::OnVideoFrame(int64_t timestamp, uint32_t format, uint32_t width,
                                          uint32_t height, const uint8_t* plane0, uint32_t stride0,
                                          const uint8_t* plane1, uint32_t stride1,
                                          const uint8_t* plane2, uint32_t stride2) {
    uint32_t device_format = IoControl::kPacked;
    if (format == 0)
        device_format = IoControl::kTwoPlanes;
    else if (format == 3)
        device_format = IoControl::kThreePlanes;
    // A try-lock means the decoder never waits on the mutex. When the mutex is busy, the frame
    // skips all bookkeeping and goes straight to the device.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        bool drop = false;
        for (auto& [id, record] : devices_map_) {
            // Marking live_video stops the animation for that camera. A frame is dropped when any
            // camera has no session or has already had an equal or later stamp. For example, with
            // last_timestamp at 1000, a frame stamped 1000 is dropped. With no cameras at all,
            // nothing is dropped.
            if (record.session && timestamp > record.last_timestamp) {
                record.live_video = true;
                record.last_timestamp = timestamp;
            } else {
                drop = true;
            }
        }
        lock.unlock();
        if (drop)
            return;
    }
    devices_->WriteVideo(timestamp, device_format, width, height, plane0, stride0, plane1, stride1,
                         plane2, stride2);
}

// Audio takes no lock and keeps no bookkeeping; every frame goes straight to the audio device.
void QStreamSessionsManager::OnAudioFrame(uint32_t param1, uint32_t param2, const uint8_t* samples,
                                          uint64_t length, int64_t timestamp) {
    devices_->WriteAudio(param1, param2, samples, length, timestamp);
}

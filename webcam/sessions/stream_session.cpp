/*
 * Runs one camera session. It owns a control thread whose cameraman client it talks to only
 * through signals, and on a web session start it opens a UDP MVTP receiver and adds a clock-sync
 * input. The receiver's callbacks store stream parameters, build decoders and feed them packets.
 * Decoded pictures and audio blocks are timed through the sync filter's current mapping, handed to
 * the observer, and reported as statistics signals. Data touched by receiver, decoder and sync
 * threads is split over separate mutexes (video, audio, decoders, connect, sync) and atomics.
 * TearDownMedia undoes the media side on stop, disconnect or format change.
 */
#include "webcam/sessions/stream_session.h"

#include <QDateTime>

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "webcam/base/log/app_log.h"
#include "webcam/base/program_identity.h"
#include "webcam/cameraman/camera_types.h"
#include "webcam/cameraman/cameraman_client.h"
#include "webcam/cameraman/cameraman_thread.h"
#include "webcam/cameraman/client_factory.h"
#include "webcam/decoders/audio_decoder_ffmpeg.h"
#include "webcam/decoders/video_decoder_ffmpeg.h"
#include "webcam/decoders/video_decoder_quicksync.h"
#include "webcam/transport/udp_receiver.h"

namespace {

const char kClass[] = "QStreamSession";
// Set as the expected time stamp of both timings after a teardown; starts and reconnects set 0
// instead.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

}  // namespace

// enc_type is 2 for HEVC and 1 otherwise, the same coding encoding_ uses. HEVC asks for 60% of the
// table's minimum as both bounds, truncated: a 4000 kbps minimum gives 2400 and 2400. Audio bit
// rate and frame rate keep ConnectParams' defaults.
QStreamSession::ConnectParams QStreamSession::ConnectParamsFor(VideoResolution resolution,
                                                               bool hevc) {
    const ResolutionRow& row = ResolutionTable::Get(resolution);
    ConnectParams p;
    p.width = row.width;
    p.height = row.height;
    p.enc_type = hevc ? 2 : 1;
    if (hevc) {
        p.bitrate_max_kbps = p.bitrate_min_kbps = static_cast<uint32_t>(row.min_kbps * 0.6);
    } else {
        p.bitrate_max_kbps = row.max_kbps;
        p.bitrate_min_kbps = row.min_kbps;
    }
    return p;
}

// The sync filter and the sync manager both read clock_ through lambdas that capture this, so
// neither may outlive the session.
QStreamSession::QStreamSession(const QString& id, const QString& client_id, const QHostAddress& ip,
                               quint16 port, const QHostAddress& local_ip,
                               VideoResolution resolution, IFrameObserver* observer,
                               int64_t host_base_ns, int kind, qint64 source_type,
                               const QString& os, const QString& password, bool disconnect_all,
                               bool hevc, QObject* parent)
    : QStreamSessionBase(parent),
      id_(id),
      client_id_(client_id),
      ip_(ip),
      local_ip_(local_ip),
      resolution_(resolution),
      disconnect_all_(disconnect_all),
      password_(password),
      host_base_ns_(host_base_ns),
      observer_(observer),
      source_type_(source_type),
      os_(os),
      encoding_(hevc ? 2 : 1),
      sync_filter_(host_base_ns, [this] { return clock_.now(); }) {
    // Created with the session as its callback target; the destructor resets it last.
    sync_manager_ = std::make_unique<CSynchroPacketsManager>(this, [this] { return clock_.now(); });
    Log(kClass, QStringLiteral("%1 %2 video format, disconnect_all=%3. local_ip=%4")
                    .arg(QLatin1String(VideoResolutionName(resolution_)),
                         cameraman::EncoderName(encoding_.load()))
                    .arg(disconnect_all_ ? 1 : 0)
                    .arg(local_ip_.toString()));

    // kind selects which client the factory builds; the thread takes ownership of it and control_
    // keeps the thread.
    control_ = std::make_unique<cameraman::CCameramanThread>(cameraman::CreateCameramanClient(
        kind, ip, port, id_, client_id_, QLatin1String(program::kProductName),
        QLatin1String(program::kVersion)));

    using cameraman::CCameramanClient;
    CCameramanClient* client = control_->client();
    // Every client event is queued, so these handlers run on the session's thread, not the
    // client's.
    connect(client, &CCameramanClient::webSessionStarted, this,
            &QStreamSession::On_WebSessionStarted, Qt::QueuedConnection);
    connect(client, &CCameramanClient::webSessionStopped, this,
            &QStreamSession::On_WebSessionStopped, Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraDisconnected, this,
            &QStreamSession::On_CameramanDisconnected, Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraError, this, &QStreamSession::On_CameramanError,
            Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraReconnecting, this,
            &QStreamSession::On_CameramanReconnecting, Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraConnected, this,
            &QStreamSession::On_CameramanConnected, Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraAutorizeFinished, this,
            &QStreamSession::On_CameramanAutorizeFinished, Qt::QueuedConnection);
    connect(client, &CCameramanClient::cameraShouldDisconnect, this,
            &QStreamSession::On_CameramanShouldDisconnect, Qt::QueuedConnection);
    connect(this, &QStreamSession::cameramanConnect, client,
            &CCameramanClient::On_StartConnectCamera, Qt::QueuedConnection);
    connect(this, &QStreamSession::cameramanChangeVideoFormat, client,
            &CCameramanClient::On_ChangeVideoFormat, Qt::QueuedConnection);
    // Start and stop have no explicit connection type, so Qt picks direct or queued by the threads
    // involved at emit time.
    connect(this, &QStreamSession::cameramanStartMvtpSession, client,
            &CCameramanClient::On_StartMvtpSession);
    connect(this, &QStreamSession::cameramanStopMvtpSession, client,
            &CCameramanClient::On_StopMvtpSession);

    // The first connect request goes out with the constructor's password only once the thread is
    // running.
    control_->Start();
    EmitConnect(password_);
}

QStreamSession::~QStreamSession() {
    Log("~QStreamSession", QStringLiteral("(%1) +").arg(id_));
    // The receiver goes first because its threads call into decoders and the session. The decoders
    // come next, then the control thread, whose queued events target this object.
    ReleaseReceiver();
    ReleaseDecoders();
    Log("~QStreamSession", QStringLiteral("Finish thread Cameraman (%1)...").arg(id_));
    control_.reset();
    Log("~QStreamSession", QStringLiteral("Thread Cameraman (%1) finished.").arg(id_));
    // The sync threads call back into this object until the manager is gone.
    sync_manager_.reset();
}

void QStreamSession::Log(const char* op, const QString& message, int level) const {
    applog::Log(applog::Timed(kClass, op, message), level);
}

// The HEVC choice follows encoding_, which On_WebSessionStarted overwrites with the camera's
// reported encoder, so a later request repeats whatever codec the camera last used.
void QStreamSession::EmitConnect(const QString& password) {
    const ConnectParams p = ConnectParamsFor(resolution_, encoding_.load() == 2);
    emit cameramanConnect(password, p.width, p.height, p.enc_type, p.bitrate_max_kbps,
                          p.bitrate_min_kbps, p.audio_bitrate_kbps, p.frame_rate, disconnect_all_);
}

// ---------------------------------------------------------------- manager calls

void QStreamSession::StartStreaming() {
    // The flag outlives reconnects: On_CameramanConnected re-sends the start, and
    // On_WebSessionStarted builds media only while it is set.
    streaming_wanted_ = true;
    emit cameramanStartMvtpSession();
}

void QStreamSession::StopStreaming() {
    streaming_wanted_ = false;
    emit cameramanStopMvtpSession();
}

void QStreamSession::Authorize(const QString& password) {
    // Kept so the session holds the password last used for a connect request.
    password_ = password;
    EmitConnect(password);
}

void QStreamSession::ChangeVideoFormat(VideoResolution resolution) {
    Log("ChangeVideoFormat", QStringLiteral("Switch to %1 video format.")
                                 .arg(QLatin1String(VideoResolutionName(resolution))));
    const ResolutionRow& now = ResolutionTable::Get(resolution_);
    const ResolutionRow& next = ResolutionTable::Get(resolution);
    // Resolutions are compared by size, not by value. A different resolution with the same width
    // and height changes nothing, and resolution_ then keeps its old value.
    if (now.width == next.width && now.height == next.height)
        return;
    resolution_ = resolution;
    // Media built for the old size is torn down before the camera is asked for the new format.
    TearDownMedia();
    const ConnectParams p = ConnectParamsFor(resolution_, encoding_.load() == 2);
    emit cameramanChangeVideoFormat(p.width, p.height, p.enc_type, p.bitrate_max_kbps,
                                    p.bitrate_min_kbps, p.audio_bitrate_kbps, p.frame_rate);
}

double QStreamSession::SmoothedRate() {
    uint64_t value = 0;
    {
        std::lock_guard<std::mutex> lock(video_mutex_);
        value = meter_.Read();
        // Each read resets the meter, so every call measures only the packets since the previous
        // call.
        meter_.Reset();
    }
    // The new reading weighs 0.62 and the previous result 0.38, truncated to whole bits. From
    // 1000000 and a new 2000000 this gives 1620000, returned as 1620 kbit/s.
    smoothed_rate_ = std::trunc(0.38 * smoothed_rate_ + 0.62 * static_cast<double>(value));
    return smoothed_rate_ / 1000.0;
}

QString QStreamSession::ResolutionText() const {
    const ResolutionRow& row = ResolutionTable::Get(resolution_);
    return QStringLiteral("%1x%2").arg(row.width).arg(row.height);
}

void QStreamSession::ResetDebugInfo() {
    video_timing_.ResetStatistics();
    audio_timing_.ResetStatistics();
    // Only the sync filter takes a lock here, since sync threads write it under sync_mutex_.
    std::lock_guard<std::mutex> lock(sync_mutex_);
    sync_filter_.ResetStatistics();
}

// ---------------------------------------------------------------- camera events

void QStreamSession::On_CameramanConnected() {
    // A successful connect clears the error flag and restarts streaming if the manager asked for
    // it before the reconnect.
    error_state_ = false;
    emit sessionConnected(id_);
    if (streaming_wanted_)
        emit cameramanStartMvtpSession();
}

void QStreamSession::On_CameramanDisconnected(const QString& name) {
    Log("On_CameramanDisconnected", QStringLiteral("(%1)").arg(id_));
    TearDownMedia();
    emit sessionDisconnected(name);
}

void QStreamSession::On_CameramanError(const QString& name, const QString& err_descr) {
    Log("On_CameramanError", QStringLiteral("(%1) err=\"%2\"").arg(id_, err_descr));
    error_state_ = true;
    emit sessionError(name, err_descr);
}

void QStreamSession::On_CameramanReconnecting(const QString& name) {
    Log("On_CameramanReconnecting", QStringLiteral("(%1)").arg(id_));
    // Unlike a teardown, decoders and the clock model stay. Expected time stamps go to 0 rather
    // than kNever, and no stopped signal is sent.
    ReleaseReceiver();
    {
        std::lock_guard<std::mutex> lock(video_mutex_);
        meter_.Reset();
    }
    video_timing_.SetExpected(0);
    audio_timing_.SetExpected(0);
    emit sessionReconnecting(name);
}

void QStreamSession::On_CameramanAutorizeFinished(int err_code, const QString& err_msg,
                                                  const QString& pwd) {
    emit sessionAuthorized(id_, err_code, err_msg, pwd);
}

void QStreamSession::On_CameramanShouldDisconnect() {
    Log("On_CameramanShouldDisconnect", QStringLiteral("Camera '%1' should disconnect.").arg(id_));
    emit sessionShouldDisconnect(id_);
}

void QStreamSession::On_WebSessionStarted(int prot_ver, quint64 start_timestamp, quint16 sync_port,
                                          uint sync_session_id, int streaming_interface,
                                          const QString& firmware_version,
                                          const QString& serial_number, int streaming,
                                          int recording, int camera_type, int enc_type,
                                          quint64 features, quint16 mvtp_pgm_port) {
    Log("On_WebSessionStarted",
        QStringLiteral("(%1) protocol_ver=%2, streaming_interface=%3, fw_ver=%4, sn=%5, "
                       "streaming=%6, recording=%7, camera_type=\"%8\", enc_type=%9, "
                       "features=%10, start_timestamp=%11, sync_port=%12, local_ip=%13, ip=%14")
            .arg(id_)
            .arg(prot_ver)
            .arg(streaming_interface)
            .arg(firmware_version, serial_number)
            .arg(streaming)
            .arg(recording)
            .arg(cameraman::CameraTypeName(camera_type), cameraman::EncoderName(enc_type))
            .arg(features)
            .arg(start_timestamp)
            .arg(sync_port)
            .arg(local_ip_.toString(), ip_.toString()));
    serial_number_ = serial_number;
    fw_version_ = firmware_version;
    // When streaming is not wanted, the camera is told to stop its MVTP session and no media is
    // built.
    if (!streaming_wanted_) {
        emit cameramanStopMvtpSession();
        return;
    }
    // A second start without a stop in between replaces the media.
    ReleaseReceiver();
    // From here on, CodecName and later connect requests use the camera's encoder.
    encoding_ = enc_type;
    video_timing_.SetExpected(0);
    audio_timing_.SetExpected(0);
    applog::Log(QStringLiteral("[QStreamSession::%1]: MVTP port is %2")
                    .arg(QLatin1String("On_WebSessionStarted"))
                    .arg(mvtp_pgm_port));
    try {
        receiver_ = std::make_shared<CUDPReceiver>(this, local_ip_.toString().toStdString(),
                                                   ip_.toString().toStdString(), mvtp_pgm_port,
                                                   "MVTP", mvtp::kDefaultReceiverParameters);
    } catch (const std::exception& e) {
        // A receiver that fails to start is only logged. receiver_ stays empty, yet the sync input
        // is still added and video is reported as started.
        Log("On_WebSessionStarted", QStringLiteral("(%1) %2").arg(id_, QString::fromUtf8(e.what())),
            2);
    }
    sync_manager_->addInput(local_ip_.toString().toStdString(), ip_.toString().toStdString(), 0,
                            sync_port, sync_session_id, kSyncInputId, kMaxRoundTripMs,
                            id_.toStdString());
    // Lets TearDownMedia remove the input exactly once.
    sync_input_added_ = true;
    emit sessionVideoStarted(fw_version_, serial_number_, source_type_, os_);
    // A nonzero start time is what makes TearDownMedia report a stopped video with its duration.
    video_start_ns_ = clock_.now();
}

void QStreamSession::On_WebSessionStopped() {
    TearDownMedia();
}

void QStreamSession::TearDownMedia() {
    // Stopping the receiver before the decoders matters. Otherwise a receiver thread could still
    // call CreateDecoders from OnVideoPacket after they are released.
    if (sync_input_added_) {
        sync_manager_->removeInput(kSyncInputId);
        sync_input_added_ = false;
    }
    ReleaseReceiver();
    smoothed_rate_ = 0.0;
    ReleaseDecoders();
    RestartClockModel();
    {
        std::lock_guard<std::mutex> lock(video_mutex_);
        meter_.Reset();
    }
    video_timing_.SetExpected(kNever);
    audio_timing_.SetExpected(kNever);
    if (video_start_ns_ != 0) {
        // Integer division truncates, so 90.7 s of video reports 90.
        const qint64 seconds = (clock_.now() - video_start_ns_) / 1'000'000'000;
        emit sessionVideoStopped(fw_version_, serial_number_, source_type_, os_, seconds);
    }
    video_start_ns_ = 0;
}

void QStreamSession::ReleaseReceiver() {
    // Joins the receiver's threads, which take the session's locks: none held.
    receiver_.reset();
    // With the id back at kNoMvtpSession, the first packet of any real session takes
    // OnVideoPacket's session-change branch.
    mvtp_session_id_ = kNoMvtpSession;
}

void QStreamSession::ReleaseDecoders() {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    ReleaseDecoders_locked();
}

// The caller must hold decoders_mutex_. Each pointer is emptied under its own media lock, so
// packet and decode paths see either the decoder or null.
void QStreamSession::ReleaseDecoders_locked() {
    // Taken out under the lock, destroyed outside it: a decoder's thread may
    // be waiting for that lock in a callback.
    std::shared_ptr<IVideoDecoder> video;
    std::shared_ptr<IAudioDecoder> audio;
    {
        std::lock_guard<std::mutex> lock(video_mutex_);
        video.swap(video_decoder_);
    }
    {
        std::lock_guard<std::mutex> lock(audio_mutex_);
        audio.swap(audio_decoder_);
    }
    video.reset();
    audio.reset();
}

void QStreamSession::RestartClockModel() {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    sync_filter_.Restart();
}

sessions::TimeMapping QStreamSession::CurrentMapping() {
    // The terms are copied under the lock so a caller gets one consistent fit even while sync
    // samples arrive.
    std::lock_guard<std::mutex> lock(sync_mutex_);
    const transport::CSyncSampleFilter::Terms terms = sync_filter_.terms();
    sessions::TimeMapping m;
    m.has_fit = terms.has_fit;
    m.x0 = terms.x0;
    m.y0 = terms.y0;
    m.k = terms.k;
    m.a = terms.a;
    return m;
}

QString QStreamSession::CodecName() const {
    return encoding_.load() == 2 ? QStringLiteral("H265") : QStringLiteral("H264");
}

// ---------------------------------------------------------------- receiver

void QStreamSession::OnConnect(uint32_t format, uint32_t frame_rate_num, uint32_t frame_rate_den,
                               uint32_t sample_rate, uint32_t sample_rate_den, uint8_t channels) {
    applog::Log(QString::fromStdString(
        StatsFormat::Format("QStreamSession::mediaReceiverOnConnect: video_frame_rate=%0%/%1%, "
                            "audio_sample_rate=%2%/%3%",
                            frame_rate_num, frame_rate_den, sample_rate, sample_rate_den)));
    StoredConnect params;
    params.valid = true;
    params.format = format;
    params.fps_num = frame_rate_num;
    params.fps_den = frame_rate_den;
    params.sample_rate = sample_rate;
    params.sample_rate_den = sample_rate_den;
    params.channels = channels;
    {
        std::lock_guard<std::mutex> lock(connect_mutex_);
        // Stored so OnVideoPacket can rebuild decoders from the same parameters after a session
        // change or a decoder failure.
        stored_connect_ = params;
    }
    CreateDecoders(params);
}

void QStreamSession::CreateDecoders(const StoredConnect& params) {
    {
        std::lock_guard<std::mutex> lock(video_mutex_);
        // The meter counts fps_num time-stamp units per second. A zero numerator keeps the
        // previous value, so Read never divides by zero.
        if (params.fps_num != 0)
            meter_.SetUnitsPerSecond(params.fps_num);
    }
    video_timing_.SetFrameRate(params.fps_num, params.fps_den);

    // stream_kind is 0 for H264 and 1 for H265, as the decoders take it.
    uint32_t stream_kind = 0;
    bool video_ok = true;
    if (params.format == kFormatH264) {
        applog::Log(QStringLiteral("Video codec = H264"));
    } else if (params.format == kFormatH265) {
        applog::Log(QStringLiteral("Video codec = H265"));
        stream_kind = 1;
    } else {
        applog::Log(QStringLiteral("ERROR bad video format"), 2);
        video_ok = false;
    }

    // The receiver's two threads may both get here; one at a time, and the
    // old decoders end before the new ones start.
    std::lock_guard<std::mutex> decoders_lock(decoders_mutex_);
    ReleaseDecoders_locked();

    std::shared_ptr<IVideoDecoder> video;
    QString adapter;
    // With an unknown format or a zero frame rate part, video_decoder_ stays null and video
    // packets are only metered.
    if (video_ok && params.fps_num != 0 && params.fps_den != 0) {
        // QuickSync is tried only when hardware is detected, and a throwing constructor falls back
        // to FFmpeg. If FFmpeg also throws there is no decoder, but the adapter still reads
        // "SW_FFmpeg".
        if (VideoDecoderQuickSync::DetectHW() > 0) {
            try {
                video = std::make_shared<VideoDecoderQuickSync>(stream_kind, this, params.fps_num,
                                                                params.fps_den);
                adapter = QLatin1String(VideoDecoderQuickSync::kAdapterType);
            } catch (const std::exception&) {
                video.reset();
            }
        }
        if (!video) {
            adapter = QStringLiteral("SW_FFmpeg");
            try {
                video = std::make_shared<VideoDecoderFFmpeg>(stream_kind, this, params.fps_num,
                                                             params.fps_den);
            } catch (const std::exception&) {
                applog::Log(QStringLiteral("ERROR creating video decoder"), 2);
            }
        }
    }
    {
        // Published under video_mutex_, where OnVideoPacket and the picture callback read them.
        std::lock_guard<std::mutex> lock(video_mutex_);
        video_decoder_ = video;
        decoder_adapter_type_ = adapter;
    }

    // The audio decoder is built whether or not video succeeded; a failure leaves audio_decoder_
    // null and audio packets dropped.
    audio_timing_.SetSampleRate(params.sample_rate, params.sample_rate_den, params.channels);
    std::shared_ptr<IAudioDecoder> audio;
    try {
        audio =
            std::make_shared<AudioDecoderFFmpeg>(this, id_.toStdString(), "AudioDecoderMagick??");
    } catch (const std::exception& e) {
        applog::Log(QStringLiteral("%1 %2").arg(id_, QString::fromUtf8(e.what())), 2);
    }
    {
        std::lock_guard<std::mutex> lock(audio_mutex_);
        audio_decoder_ = audio;
    }
}

void QStreamSession::OnVideoPacket(const std::shared_ptr<IEncodedFrame>& frame,
                                   uint32_t session_id) {
    if (!frame)
        return;
    // Only CEncodedFrame carries a receive time; other frames pass without one.
    if (auto* encoded = dynamic_cast<CEncodedFrame*>(frame.get()))
        encoded->setReceiveTime(clock_.now());
    // The first packet of a new session id resets both timings and the clock model, and rebuilds
    // decoders from the last stored parameters if OnConnect has run. A pending decoder restart is
    // dropped because that rebuild already covers it.
    if (session_id != mvtp_session_id_.load()) {
        mvtp_session_id_ = session_id;
        video_timing_.SetExpected(0);
        audio_timing_.SetExpected(0);
        applog::Log(QStringLiteral("%1 Start session %2")
                        .arg(QLatin1String("mediaReceiverOnVideoPacket"))
                        .arg(session_id));
        RestartClockModel();
        if (session_id != kNoMvtpSession) {
            StoredConnect params;
            {
                std::lock_guard<std::mutex> lock(connect_mutex_);
                params = stored_connect_;
            }
            if (params.valid)
                CreateDecoders(params);
        }
        decoder_restart_ = false;
    }
    // exchange consumes a failure flag set by videoDecoderFailed exactly once, even if several
    // failures were reported.
    if (decoder_restart_.exchange(false)) {
        StoredConnect params;
        {
            std::lock_guard<std::mutex> lock(connect_mutex_);
            params = stored_connect_;
        }
        if (params.valid)
            CreateDecoders(params);
    }
    // Metering and decoding run under video_mutex_, the lock ReleaseDecoders_locked takes, so the
    // decoder cannot be swapped out during Decode.
    std::lock_guard<std::mutex> lock(video_mutex_);
    if (auto* encoded = dynamic_cast<CEncodedFrame*>(frame.get()))
        meter_.Add(encoded->timestamp(), frame->size());
    if (video_decoder_)
        video_decoder_->Decode(frame);
}

void QStreamSession::OnAudioPacket(const std::shared_ptr<IEncodedFrame>& frame,
                                   uint32_t session_id) {
    if (!frame)
        return;
    if (auto* encoded = dynamic_cast<CEncodedFrame*>(frame.get()))
        encoded->setReceiveTime(clock_.now());
    // A packet from another session is still decoded; the mismatch is only logged.
    std::lock_guard<std::mutex> lock(audio_mutex_);
    const uint32_t current = mvtp_session_id_.load();
    if (session_id != current) {
        applog::Log(QStringLiteral("%1 Wrong session %2")
                        .arg(QLatin1String("mediaReceiverOnAudioPacket"))
                        .arg(current));
    }
    if (audio_decoder_)
        audio_decoder_->Decode(frame);
}

void QStreamSession::OnDidFailWithError(const std::string& /*error*/, int32_t code) {
    applog::Log(QStringLiteral("QStreamSession:%1 code(%2)")
                    .arg(QLatin1String("mediaReceiverOnDidFailWithError"))
                    .arg(code),
                2);
}

// Receiver statistics are ignored.
void QStreamSession::OnStatistics(const MediaReceiverStatistics& /*statistics*/) {}

// ---------------------------------------------------------------- decoded media

void QStreamSession::videoDecoderOnStarted(uint32_t width, uint32_t height, uint32_t latency,
                                           PlanarFormat format) {
    applog::Log(QStringLiteral("%1 width=%2 height=%3 latency=%4")
                    .arg(QLatin1String("videoDecoderOnStarted"))
                    .arg(width)
                    .arg(height)
                    .arg(latency));
    std::lock_guard<std::mutex> lock(video_mutex_);
    // Until a decoder reports nonzero dimensions, decoded pictures are dropped below.
    picture_width_ = width;
    picture_height_ = height;
    picture_format_ = format;
}

void QStreamSession::videoDecoderDidDecodeVideoFrame(
    std::shared_ptr<IDecodedVideoFramePlanar>&& frame, const std::array<uint64_t, 2>& backlog) {
    if (!frame)
        return;
    const int64_t now = clock_.now();
    // Taken before OnPicture moves it, so an overlap log shows the value the picture was checked
    // against.
    const int64_t expected_before = video_timing_.expected();
    const sessions::VideoTiming::Presentation p =
        video_timing_.OnPicture(frame->timestamp(), CurrentMapping(), host_base_ns_);
    if (p.overlap) {
        applog::Log(QStringLiteral("%1 decoded timestamp=%2 last=%3 ")
                        .arg(QLatin1String("videoDecoderDidDecodeVideoFrame"))
                        .arg(frame->timestamp())
                        .arg(expected_before));
    }
    // The timing decides delivery and supplies both the device time stamp and the host time, using
    // the sync fit current at this moment.
    if (!p.deliver)
        return;
    uint32_t width = 0;
    uint32_t height = 0;
    PlanarFormat format = PlanarFormat::kPlanar420;
    QString adapter;
    {
        std::lock_guard<std::mutex> lock(video_mutex_);
        width = picture_width_;
        height = picture_height_;
        format = picture_format_;
        adapter = decoder_adapter_type_;
    }
    if (width == 0 || height == 0)
        return;
    const auto code = static_cast<uint32_t>(format);
    const uint8_t* p1 = nullptr;
    const uint8_t* p2 = nullptr;
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    // Semi-planar 4:2:0 passes two planes and planar 4:2:0 passes three. Any other format passes
    // only plane 0, with null pointers and zero strides for the rest.
    if (format == PlanarFormat::kSemiPlanar420 || format == PlanarFormat::kPlanar420) {
        p1 = frame->plane1();
        s1 = static_cast<uint32_t>(frame->stride1());
    }
    if (format == PlanarFormat::kPlanar420) {
        p2 = frame->plane2();
        s2 = static_cast<uint32_t>(frame->stride2());
    }
    if (observer_) {
        observer_->OnVideoFrame(p.device_timestamp, code, width, height, frame->plane0(),
                                static_cast<uint32_t>(frame->stride0()), p1, s1, p2, s2);
    }
    const int64_t receive = frame->receiveTime();
    // Delays are measured from the packet's receive time to the picture's host time and to now.
    video_timing_.AddDelays(receive, p.host_ns, now);
    // The two backlog counts are summed into one figure.
    emit sessionVideoStats(id_, video_timing_.StatisticsText(p, receive, now, CodecName(), adapter,
                                                             backlog[0] + backlog[1]));
}

void QStreamSession::videoDecoderDidDropVideoFrame() {
    applog::Log(QStringLiteral("videoDecoderDidDropVideoFrame"));
}

void QStreamSession::videoDecoderFailed() {
    applog::Log(QStringLiteral("QStreamSession:%1 ************ Session reconnection due decoder "
                               "failure ***************")
                    .arg(QLatin1String("videoDecoderFailed")),
                2);
    // Only a flag is set here; the next video packet rebuilds the decoders on the receiver's
    // thread, outside the decoder's own callback.
    decoder_restart_ = true;
}

void QStreamSession::audioDecoderOnStarted() {
    applog::Log(QStringLiteral("audioDecoderOnStarted"));
}

void QStreamSession::audioDecoderDidDecodeAudioFrame(
    const std::shared_ptr<CDecodedAudioFrame>& frame) {
    if (!frame)
        return;
    const int64_t now = clock_.now();
    const sessions::AudioTiming::Output o = audio_timing_.OnBlock(
        frame->timestamp(), frame->data(), frame->size(), CurrentMapping(), host_base_ns_);
    if (o.overlap) {
        applog::Log(QString::fromStdString(StatsFormat::Format(
            "audio_overlap_msec=%0%, sample_ticks=%1%, timestamp=%2%",
            static_cast<double>(o.overlap_ticks) / 960.0, audio_timing_.ticksPerSample(), o.pts)));
    } else if (o.gap) {
        applog::Log(QString::fromStdString(
            StatsFormat::Format("audio_gap_msec=%0%", static_cast<double>(o.gap_ticks) / 960.0)));
    }
    if (!o.deliver)
        return;
    // Statistics are added only for delivered blocks, as for pictures.
    if (observer_)
        observer_->OnAudioFrame(2, 0, o.samples, o.length, o.device_timestamp);
    const int64_t receive = frame->receiveTime();
    audio_timing_.AddStatistics(o.samples_in, receive, o.host_ns, now);
    emit sessionAudioStats(id_, audio_timing_.StatisticsText(o, receive, now));
}

void QStreamSession::audioDecoderFailed(int64_t code) {
    applog::Log(QStringLiteral("%1 %2").arg(QLatin1String("audioDecoderFailed")).arg(code));
}

// ---------------------------------------------------------------- clock sync

void QStreamSession::onSynchroInputError(uint16_t input_id, int error) {
    applog::Log(QStringLiteral("%1 input=%2 error=%3")
                    .arg(QLatin1String("onSynchroInputError"))
                    .arg(input_id)
                    .arg(error),
                2);
}

void QStreamSession::onSynchroInputDisconnected(uint16_t /*input_id*/) {
    std::lock_guard<std::mutex> lock(sync_mutex_);
    // Under sync_mutex_, like every other access to the filter.
    sync_filter_.OnInputDisconnected();
}

void QStreamSession::onSynchroPacketReady(uint16_t /*input_id*/, uint64_t camera_time,
                                          int64_t request_host_ns, int64_t response_host_ns) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(sync_mutex_);
        // The statistics text is built under the lock but emitted after it is released.
        text = sync_filter_.OnSample(camera_time, request_host_ns, response_host_ns);
        // The mapping is read fresh for every picture and block; the audio
        // position follows a reset through its jump rule.
        sync_filter_.TakeTimeMappingReset();
    }
    emit sessionSyncStats(id_, QString::fromStdString(text));
}

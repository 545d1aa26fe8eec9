#pragma once
// Everything one camera needs to become a webcam: its control client on the
// "Cameraman thread", the web session at a picture size and bit rate, and,
// while the camera streams, the MVTP receiver, the clock sync, the video and
// audio decoders and the media timing that hands pictures and audio blocks
// to the frame observer (the sessions manager).
//
// Threads: the GUI thread (construction, slots, the manager's calls), the
// Cameraman thread (queued signals only), the receiver's two threads (packet
// and connect callbacks), the decoder threads (decoded media) and the sync
// processing thread. Three terminal mutexes: sync (sample filter, model),
// video (meter, picture format, video decoder) and audio (audio decoder);
// the media timing has its own. No lock is held while the observer is
// called, and no decoder or receiver is destroyed under a lock its threads
// may take.

#include <QHostAddress>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "webcam/base/host_clock.h"
#include "webcam/cameraman/frame_rate.h"
#include "webcam/decoders/decoder_interfaces.h"
#include "webcam/sessions/media_timing.h"
#include "webcam/sessions/stats_format.h"
#include "webcam/sessions/stream_session_base.h"
#include "webcam/transport/clock/sync_sample_filter.h"
#include "webcam/transport/clock/synchro_packets_manager.h"
#include "webcam/transport/media_receiver.h"

class CUDPReceiver;

namespace cameraman {
class CCameramanThread;
}

class QStreamSession : public QStreamSessionBase,
                       public IMediaReceiverObserver,
                       public IVideoDecoderObserver,
                       public IAudioDecoderObserver,
                       public SynchroPacketsManagerObserver {
    Q_OBJECT

public:
    using IFrameObserver = IStreamFrameObserver;

    static constexpr uint32_t kNoMvtpSession = 0xFFFFFFFF;
    static constexpr uint32_t kAudioBitrateKbps = 128;
    static constexpr uint16_t kSyncInputId = 0;
    static constexpr uint32_t kMaxRoundTripMs = 12;
    static constexpr uint32_t kFormatH264 = 0x34363248;  // "H264" little-endian
    static constexpr uint32_t kFormatH265 = 0x35363248;  // "H265"

    // What the camera is asked for at a resolution.
    struct ConnectParams {
        uint32_t width = 0;
        uint32_t height = 0;
        int enc_type = 1;  // 1 H.264, 2 H.265
        uint32_t bitrate_max_kbps = 0;
        uint32_t bitrate_min_kbps = 0;
        uint32_t audio_bitrate_kbps = kAudioBitrateKbps;
        cameraman::SVideoFrameRate frame_rate{30000, 1001};
    };
    static ConnectParams ConnectParamsFor(VideoResolution resolution, bool hevc);

    // Starts the control thread and asks the camera to connect. Throws
    // std::runtime_error("NO SUCH SERVICE TYPE") for a kind other than 0-2.
    QStreamSession(const QString& id, const QString& client_id, const QHostAddress& ip,
                   quint16 port, const QHostAddress& local_ip, VideoResolution resolution,
                   IFrameObserver* observer, int64_t host_base_ns, int kind, qint64 source_type,
                   const QString& os, const QString& password, bool disconnect_all, bool hevc,
                   QObject* parent = nullptr);
    ~QStreamSession() override;

    QStreamSession(const QStreamSession&) = delete;
    QStreamSession& operator=(const QStreamSession&) = delete;

    // QStreamSessionBase, GUI thread.
    void StartStreaming() override;
    void StopStreaming() override;
    void ChangeVideoFormat(VideoResolution resolution) override;
    void Authorize(const QString& password) override;
    void ResetDebugInfo() override;
    double SmoothedRate() override;
    bool IsHevc() const override { return encoding_.load() == 2; }
    QString ResolutionText() const override;
    bool ErrorState() const override { return error_state_; }

    const QString& id() const { return id_; }
    VideoResolution resolution() const { return resolution_; }

    // IMediaReceiverObserver (receiver threads).
    void OnConnect(uint32_t format, uint32_t frame_rate_num, uint32_t frame_rate_den,
                   uint32_t sample_rate, uint32_t sample_rate_den, uint8_t channels) override;
    void OnVideoPacket(const std::shared_ptr<IEncodedFrame>& frame, uint32_t session_id) override;
    void OnAudioPacket(const std::shared_ptr<IEncodedFrame>& frame, uint32_t session_id) override;
    void OnDidFailWithError(const std::string& error, int32_t code) override;
    void OnStatistics(const MediaReceiverStatistics& statistics) override;

    // IVideoDecoderObserver / IAudioDecoderObserver (decoder threads).
    void videoDecoderOnStarted(uint32_t width, uint32_t height, uint32_t latency,
                               PlanarFormat format) override;
    void videoDecoderDidDecodeVideoFrame(std::shared_ptr<IDecodedVideoFramePlanar>&& frame,
                                         const std::array<uint64_t, 2>& backlog) override;
    void videoDecoderDidDropVideoFrame() override;
    void videoDecoderFailed() override;
    void audioDecoderOnStarted() override;
    void audioDecoderDidDecodeAudioFrame(const std::shared_ptr<CDecodedAudioFrame>& frame) override;
    void audioDecoderFailed(int64_t code) override;

    // SynchroPacketsManagerObserver (sync threads).
    void onSynchroInputError(uint16_t input_id, int error) override;
    void onSynchroInputDisconnected(uint16_t input_id) override;
    void onSynchroPacketReady(uint16_t input_id, uint64_t camera_time, int64_t request_host_ns,
                              int64_t response_host_ns) override;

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

public slots:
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
    struct StoredConnect {
        bool valid = false;
        uint32_t format = 0;
        uint32_t fps_num = 0;
        uint32_t fps_den = 0;
        uint32_t sample_rate = 0;
        uint32_t sample_rate_den = 0;
        uint8_t channels = 0;
    };

    void EmitConnect(const QString& password);
    // The teardown of a web-session stop, also used by a format change and
    // a disconnection.
    void TearDownMedia();
    void ReleaseReceiver();
    void ReleaseDecoders();
    void ReleaseDecoders_locked();
    // Forget the camera time, drop the fit, count a timescale reset.
    void RestartClockModel();
    sessions::TimeMapping CurrentMapping();
    void CreateDecoders(const StoredConnect& params);
    QString CodecName() const;
    void Log(const char* op, const QString& message, int level = 0) const;

    const QString id_;
    const QString client_id_;
    const QHostAddress ip_;
    const QHostAddress local_ip_;
    VideoResolution resolution_;  // GUI thread
    const bool disconnect_all_;
    QString password_;
    std::atomic<bool> error_state_{false};
    HostClock clock_;
    const int64_t host_base_ns_;
    IFrameObserver* const observer_;
    const qint64 source_type_;
    const QString os_;

    std::atomic<uint32_t> mvtp_session_id_{kNoMvtpSession};  // notifier thread; reset on GUI
    std::atomic<int> encoding_;
    std::atomic<bool> decoder_restart_{false};

    std::mutex sync_mutex_;
    transport::CSyncSampleFilter sync_filter_;  // under sync_mutex_

    std::mutex video_mutex_;
    BitRateMeter meter_;          // video mutex
    double smoothed_rate_ = 0.0;  // GUI thread
    uint32_t picture_width_ = 0;  // video mutex
    uint32_t picture_height_ = 0;
    PlanarFormat picture_format_ = PlanarFormat::kPlanar420;
    std::shared_ptr<IVideoDecoder> video_decoder_;  // video mutex
    QString decoder_adapter_type_;                  // video mutex

    std::mutex audio_mutex_;
    std::shared_ptr<IAudioDecoder> audio_decoder_;  // audio mutex

    // Serialises creating and releasing decoders (receive, notifier and GUI
    // threads). Decoder threads never take it, so a decoder may be destroyed
    // under it.
    std::mutex decoders_mutex_;

    std::mutex connect_mutex_;
    StoredConnect stored_connect_;  // connect mutex

    sessions::VideoTiming video_timing_;
    sessions::AudioTiming audio_timing_;

    // GUI thread.
    bool streaming_wanted_ = false;
    int64_t video_start_ns_ = 0;
    QString fw_version_;
    QString serial_number_;

    // Built in the constructor, in this order; destroyed in reverse.
    std::unique_ptr<CSynchroPacketsManager> sync_manager_;
    bool sync_input_added_ = false;  // GUI thread
    std::shared_ptr<CUDPReceiver> receiver_;
    std::unique_ptr<cameraman::CCameramanThread> control_;
};

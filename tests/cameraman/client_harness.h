#pragma once
// Drives a control client the way the stream session does (its own
// "Cameraman thread", queued signals both ways, re-asking for the web session
// on every cameraConnected while one is wanted) and records what it reports.

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "webcam/cameraman/cameraman_client.h"
#include "webcam/cameraman/frame_rate.h"

namespace cameraman {
class CCameramanThread;
}

namespace orvo_test {

struct ClientEvent {
    QString name;  // "connected", "authorized", "error", "web_session_started", ...
    QStringList args;
    qint64 at_ms = 0;
};

struct WebSessionInfo {
    int prot_ver = 0;
    quint64 start_timestamp = 0;
    quint16 sync_port = 0;
    uint sync_session_id = 0;
    int streaming_interface = 0;
    QString firmware_version;
    QString serial_number;
    int recording = 0;
    int camera_type = 0;
    int enc_type = 0;
    quint64 features = 0;
    quint16 mvtp_pgm_port = 0;
};

struct VideoFormat {
    quint32 width = 848;
    quint32 height = 480;
    int enc_type = 1;
    quint32 max_kbps = 2000;
    quint32 min_kbps = 2000;
};

class ClientHarness : public QObject {
    Q_OBJECT

public:
    // `timing` shortens the client's ping and reconnect intervals.
    ClientHarness(int kind, quint16 port, const cameraman::CCameramanClient::Timing& timing = {});
    ~ClientHarness() override;

    void Connect(const QString& password, bool disconnect_all = false,
                 const VideoFormat& format = {});
    void StartStreaming();
    void StopStreaming();
    void ChangeVideoFormat(const VideoFormat& format);
    // Ends the Cameraman thread as the session's destruction does.
    void Shutdown();

    const std::vector<ClientEvent>& events() const { return events_; }
    // Packets the client received that its worker has not finished with.
    int AnswersInFlight() const;
    int Count(const QString& name) const;
    const ClientEvent* Last(const QString& name) const;
    const ClientEvent* First(const QString& name) const;
    const std::vector<WebSessionInfo>& sessions() const { return sessions_; }
    QStringList Names() const;

    // Runs the event loop until `count` events called `name` arrived.
    bool WaitForCount(const QString& name, int count, int timeout_ms);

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

private:
    void Record(const QString& name, const QStringList& args = {});

    std::unique_ptr<cameraman::CCameramanThread> control_;
    bool streaming_wanted_ = false;
    std::vector<ClientEvent> events_;
    std::vector<WebSessionInfo> sessions_;
};

}  // namespace orvo_test

/*
 * Runs a control client in its own CCameramanThread and turns its signals into a timestamped event
 * list that tests query. Each client signal goes to a queued lambda bound to this object, so
 * events_ and sessions_ fill only while this thread's event loop runs; WaitForCount and qWait
 * provide that loop. Requests go the other way, through the harness's own signals into the
 * client's slots. streaming_wanted_ links the two directions: a connect re-asks for the web
 * session while it is set, and a session that starts while it is clear is stopped at once.
 */
#include "tests/cameraman/client_harness.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTest>

#include "tests/cameraman/sim_harness.h"
#include "webcam/cameraman/cameraman_client.h"
#include "webcam/cameraman/cameraman_thread.h"
#include "webcam/cameraman/client_factory.h"

namespace orvo_test {

using cameraman::CCameramanClient;

ClientHarness::ClientHarness(int kind, quint16 port,
                             const cameraman::CCameramanClient::Timing& timing) {
    // These names reach the camera and the log. Tests expect client_id, app_name and app_version
    // in the authorize payload, and the camera name in log lines.
    control_ = std::make_unique<cameraman::CCameramanThread>(cameraman::CreateCameramanClient(
        kind, QHostAddress(QHostAddress::LocalHost), port, QStringLiteral("test-camera"),
        QStringLiteral("test-client"), QStringLiteral("Orvo Wireless Webcam"),
        QStringLiteral("0.8.2")));
    CCameramanClient* client = control_->client();
    client->SetTiming(timing);

    connect(
        client, &CCameramanClient::cameraConnected, this,
        [this] {
            Record(QStringLiteral("connected"));
            // Re-asking on every connect is what resumes streaming after a reconnect. A connect
            // before StartStreaming asks for nothing.
            if (streaming_wanted_)
                emit cameramanStartMvtpSession();
        },
        Qt::QueuedConnection);
    connect(
        client, &CCameramanClient::cameraDisconnected, this,
        [this](const QString& name) { Record(QStringLiteral("disconnected"), {name}); },
        Qt::QueuedConnection);
    connect(
        client, &CCameramanClient::cameraError, this,
        [this](const QString& name, const QString& err) {
            Record(QStringLiteral("error"), {name, err});
        },
        Qt::QueuedConnection);
    connect(
        client, &CCameramanClient::cameraReconnecting, this,
        [this](const QString& name) { Record(QStringLiteral("reconnecting"), {name}); },
        Qt::QueuedConnection);
    connect(
        client, &CCameramanClient::cameraAutorizeFinished, this,
        [this](int code, const QString& message, const QString& pwd) {
            Record(QStringLiteral("authorized"), {QString::number(code), message, pwd});
        },
        Qt::QueuedConnection);
    connect(
        client, &CCameramanClient::cameraShouldDisconnect, this,
        [this] { Record(QStringLiteral("should_disconnect")); }, Qt::QueuedConnection);
    // The unnamed int is not stored; every other argument is copied into sessions_ before the
    // event is recorded.
    connect(
        client, &CCameramanClient::webSessionStarted, this,
        [this](int prot_ver, quint64 start_timestamp, quint16 sync_port, uint sync_session_id,
               int streaming_interface, const QString& firmware_version,
               const QString& serial_number, int, int recording, int camera_type, int enc_type,
               quint64 features, quint16 mvtp_pgm_port) {
            sessions_.push_back({prot_ver, start_timestamp, sync_port, sync_session_id,
                                 streaming_interface, firmware_version, serial_number, recording,
                                 camera_type, enc_type, features, mvtp_pgm_port});
            Record(QStringLiteral("web_session_started"));
            // Handles a StopStreaming that arrives while a start is still in flight: the late
            // session is stopped.
            if (!streaming_wanted_)
                emit cameramanStopMvtpSession();
        },
        Qt::QueuedConnection);
    connect(
        client, &CCameramanClient::webSessionStopped, this,
        [this] { Record(QStringLiteral("web_session_stopped")); }, Qt::QueuedConnection);

    connect(this, &ClientHarness::cameramanConnect, client,
            &CCameramanClient::On_StartConnectCamera, Qt::QueuedConnection);
    connect(this, &ClientHarness::cameramanChangeVideoFormat, client,
            &CCameramanClient::On_ChangeVideoFormat, Qt::QueuedConnection);
    // No connection type is given, so Qt queues the call or makes it directly, depending on the
    // client's thread when the signal is emitted.
    connect(this, &ClientHarness::cameramanStartMvtpSession, client,
            &CCameramanClient::On_StartMvtpSession);
    connect(this, &ClientHarness::cameramanStopMvtpSession, client,
            &CCameramanClient::On_StopMvtpSession);
    // Started only after every connection exists, so no report sent at startup is missed.
    control_->Start();
}

ClientHarness::~ClientHarness() {
    Shutdown();
}

void ClientHarness::Connect(const QString& password, bool disconnect_all,
                            const VideoFormat& format) {
    // Audio bitrate 128 and frame rate 30000/1001 are fixed; the tests' StartCommand expects the
    // same values.
    emit cameramanConnect(password, format.width, format.height, format.enc_type, format.max_kbps,
                          format.min_kbps, 128, {30000, 1001}, disconnect_all);
}

void ClientHarness::StartStreaming() {
    streaming_wanted_ = true;
    emit cameramanStartMvtpSession();
}

void ClientHarness::StopStreaming() {
    streaming_wanted_ = false;
    emit cameramanStopMvtpSession();
}

void ClientHarness::ChangeVideoFormat(const VideoFormat& format) {
    emit cameramanChangeVideoFormat(format.width, format.height, format.enc_type, format.max_kbps,
                                    format.min_kbps, 128, {30000, 1001});
}

void ClientHarness::Shutdown() {
    // Calling again does nothing, so the destructor can follow an explicit Shutdown.
    if (!control_)
        return;
    control_.reset();
    // Delivers reports the client queued to this object during teardown, so Count sees them as
    // soon as Shutdown returns. The shutdown test counts web_session_stopped right after the call.
    QCoreApplication::sendPostedEvents(this);
}

void ClientHarness::Record(const QString& name, const QStringList& args) {
    // at_ms comes from NowMs(); tests subtract these stamps to measure delays.
    events_.push_back({name, args, NowMs()});
}

int ClientHarness::AnswersInFlight() const {
    // Reads 0 once Shutdown has destroyed the thread.
    return control_ ? control_->client()->answersInFlight() : 0;
}

int ClientHarness::Count(const QString& name) const {
    int n = 0;
    for (const ClientEvent& e : events_)
        n += e.name == name ? 1 : 0;
    return n;
}

// The returned pointer points into events_ and goes stale when the next Record grows the vector.
const ClientEvent* ClientHarness::Last(const QString& name) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->name == name)
            return &*it;
    }
    return nullptr;
}

const ClientEvent* ClientHarness::First(const QString& name) const {
    for (const ClientEvent& e : events_) {
        if (e.name == name)
            return &e;
    }
    return nullptr;
}

QStringList ClientHarness::Names() const {
    QStringList names;
    for (const ClientEvent& e : events_)
        names.append(e.name);
    return names;
}

bool ClientHarness::WaitForCount(const QString& name, int count, int timeout_ms) {
    // qWaitFor runs the event loop, which lets the queued lambdas record; it returns false on
    // timeout.
    return QTest::qWaitFor([&] { return Count(name) >= count; }, timeout_ms);
}

}  // namespace orvo_test

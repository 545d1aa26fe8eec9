/*
 * Runs the camera through a stream sessions manager and turns the manager's signals into printer
 * events, with the three statistics texts throttled per kind. StreamProbe owns a standard-error
 * log observer and the manager; the constructor wires every signal, Start adds the camera under
 * its host:port id, and Shutdown removes it and destroys the manager before the log.
 * RunStreamProbe builds the probe, lets SIGINT/SIGTERM and the optional --stop-after timer quit
 * the event loop, and shuts the probe down before printing the final stopped event.
 */
#include "tools/probe/stream_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/termination.h"
#include "webcam/base/log/wlog_manager.h"
#include "webcam/sessions/sessions_manager.h"

namespace probe {

// The log facade's entries, one per line on standard error.
class StderrLog final : public utils::CWLogManager::IObserver {
public:
    // The registration member is built from this object; Shutdown drops the log only after the
    // manager, so entries written while the manager is torn down still reach standard error.
    StderrLog() : registration_(*this) {}
    // The level is ignored; the text is taken by its given length and written as UTF-8 with a
    // newline.
    void Write(int32_t /*level*/, const wchar_t* text, int32_t length) override {
        const QString line = QString::fromWCharArray(text, length);
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    }
    void Flush() override { std::fflush(stderr); }

private:
    utils::CWLogManager::Registration registration_;
};

namespace {

int64_t MonotonicMs() {
    // Starts on the first call, so that call returns about 0; the last-print fields start at
    // -1,000,000 so the first text of each kind always passes the one-second check.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

}  // namespace

StreamProbe::StreamProbe(const ProbeOptions& options, const QHostAddress& host,
                         EventPrinter& printer, QObject* parent)
    : QObject(parent),
      options_(options),
      host_(host),
      printer_(printer),
      log_(std::make_unique<StderrLog>()),
      manager_(std::make_unique<QStreamSessionsManager>()) {
    using M = QStreamSessionsManager;
    M* m = manager_.get();
    // Each lambda has this probe as its context object, so the connections end with the probe;
    // arguments a lambda does not print are left unnamed.
    connect(m, &M::sessionConnected, this, [this](const QString& name) {
        printer_.Print("session_connected", {{"name", name}});
    });
    connect(m, &M::sessionDisconnected, this, [this](const QString& name) {
        printer_.Print("session_disconnected", {{"name", name}});
    });
    connect(m, &M::sessionReconnecting, this, [this](const QString& name) {
        printer_.Print("session_reconnecting", {{"name", name}});
    });
    connect(m, &M::sessionError, this, [this](const QString& name, const QString& err) {
        printer_.Print("session_error", {{"name", name}, {"err", err}});
    });
    connect(m, &M::sessionAuthorized, this,
            [this](const QString& id, int code, const QString& message, const QString&) {
                printer_.Print("session_authorized",
                               {{"id", id}, {"code", int64_t{code}}, {"message", message}});
            });
    connect(m, &M::sessionVideoStarted, this,
            [this](const QString& firmware, const QString& serial, qint64, const QString&) {
                printer_.Print("video_started", {{"firmware", firmware}, {"serial", serial}});
            });
    connect(m, &M::sessionVideoStopped, this,
            [this](const QString&, const QString&, qint64, const QString&, qint64 duration) {
                printer_.Print("video_stopped", {{"duration", int64_t{duration}}});
            });
    connect(m, &M::sessionUserStats, this,
            [this](const QString& name, double bitrate, const QString& resolution,
                   const QString& codec) {
                printer_.Print("user_stats", {{"name", name},
                                              {"bitrate", bitrate},
                                              {"resolution", resolution},
                                              {"codec", codec}});
            });
    connect(m, &M::sessionVideoStats, this, [this](const QString&, const QString& text) {
        PrintStats("video_stats", text, &last_video_ms_);
    });
    connect(m, &M::sessionAudioStats, this, [this](const QString&, const QString& text) {
        PrintStats("audio_stats", text, &last_audio_ms_);
    });
    connect(m, &M::sessionSyncStats, this, [this](const QString&, const QString& text) {
        PrintStats("sync_stats", text, &last_sync_ms_);
    });
}

StreamProbe::~StreamProbe() {
    Shutdown();
}

// A host printed as H with port 8080 gives H:8080; the same string is both id and name in
// AddDevice and the key RemoveDevice uses, so both calls must build it the same way.
QString StreamProbe::cameraId() const {
    return QStringLiteral("%1:%2").arg(host_.toString()).arg(options_.port);
}

void StreamProbe::Start() {
    manager_->AddDevice(cameraId(), cameraId(), host_, options_.port,
                        QHostAddress(options_.local_address), 0, QString(), options_.password,
                        options_.disconnect_all, options_.hevc, options_.kind);
}

// After the first call manager_ is null, so the explicit call in RunStreamProbe and the later one
// from the destructor do not remove the camera twice.
void StreamProbe::Shutdown() {
    if (!manager_)
        return;
    manager_->RemoveDevice(cameraId());
    manager_.reset();
    log_.reset();
}

void StreamProbe::PrintStats(const char* event, const QString& text, int64_t* last_ms) {
    const int64_t now = MonotonicMs();
    // Texts within 1000 ms of the last printed one of the same kind are dropped, not queued: of
    // texts at 0, 400 and 1000 ms, the first and last print.
    if (now - *last_ms < 1000)
        return;
    *last_ms = now;
    printer_.Print(event, {{"text", text}});
}

int RunStreamProbe(QCoreApplication& app, const ProbeOptions& options, const QHostAddress& host,
                   EventPrinter& printer) {
    std::unique_ptr<StreamProbe> probe;
    try {
        probe = std::make_unique<StreamProbe>(options, host, printer);
    } catch (const std::exception& e) {
        printer.Print("error", {{"text", QString::fromUtf8(e.what())}});
        return 1;
    }
    // The notifier quits the loop once the termination descriptor becomes readable; with
    // stop_after_ms at -1 no timer is armed, and 0 quits on the loop's first pass.
    QSocketNotifier termination(platform::TerminationSignalFd(), QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    if (options.stop_after_ms >= 0)
        QTimer::singleShot(options.stop_after_ms, &app, &QCoreApplication::quit);
    probe->Start();
    app.exec();
    // Shut down before printing stopped, so events the manager emits while the camera is removed
    // come out first.
    probe->Shutdown();
    printer.Print("stopped");
    return 0;
}

}  // namespace probe

#pragma once
// orvo-probe --stream: the camera run as the tray program runs it. A
// QStreamSessionsManager is built exactly as the tray program builds it (the
// device manager against orvo-devhost, the two device handles, the idle
// animation and its output thread) and the camera is added to it. Nothing
// streams until an application reads the virtual camera or microphone.
// The manager's signals become JSON lines; the three statistics texts at
// most once a second each. The log goes to standard error.

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

#include "tools/probe/event_printer.h"
#include "tools/probe/probe_options.h"

class QCoreApplication;
class QStreamSessionsManager;

namespace probe {

class StderrLog;

class StreamProbe : public QObject {
    Q_OBJECT

public:
    // Throws std::runtime_error when the manager cannot be built (no device
    // service, devices that do not open, animations missing).
    StreamProbe(const ProbeOptions& options, const QHostAddress& host, EventPrinter& printer,
                QObject* parent = nullptr);
    ~StreamProbe() override;

    // Adds the camera.
    void Start();
    // Removes the camera and destroys the manager: every thread ends.
    void Shutdown();

    // The id the camera is added under.
    QString cameraId() const;

private:
    void PrintStats(const char* event, const QString& text, int64_t* last_ms);

    const ProbeOptions options_;
    const QHostAddress host_;
    EventPrinter& printer_;
    std::unique_ptr<StderrLog> log_;
    std::unique_ptr<QStreamSessionsManager> manager_;
    int64_t last_video_ms_ = -1'000'000;
    int64_t last_audio_ms_ = -1'000'000;
    int64_t last_sync_ms_ = -1'000'000;
};

// The whole --stream run: the probe, --stop-after or SIGINT/SIGTERM, a
// clean shutdown. 0 when it ran, 1 when the manager could not be built.
int RunStreamProbe(QCoreApplication& app, const ProbeOptions& options, const QHostAddress& host,
                   EventPrinter& printer);

}  // namespace probe

#pragma once
// The simulated camera's control service in-process on a thread of its own
// (so a test may block its main thread, as a session's shutdown does), with
// what it received copied to the main thread.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>

#include "tools/camera-sim/control/control_options.h"

class QThread;

namespace camsim {
class ControlServer;
}

namespace orvo_test {

// Milliseconds of a process-wide monotonic clock, shared with ClientHarness.
qint64 NowMs();

class SimHarness {
public:
    struct Received {
        int connection = 0;
        QByteArray payload;
        QJsonObject json;
        qint64 at_ms = 0;
    };

    // Listens on 127.0.0.1 with a free port; fails the test on error.
    explicit SimHarness(camsim::ControlOptions options = {});
    ~SimHarness();

    quint16 port() const { return port_; }

    // What the camera received and did, as seen by the main thread's event
    // loop (a test waits with QTest::qWaitFor).
    const QList<Received>& received() const { return received_; }
    QStringList Commands() const;
    QList<QByteArray> Payloads(const QString& command) const;
    int Count(const QString& command) const { return Payloads(command).size(); }
    const QStringList& notes() const { return notes_; }
    int opened() const { return static_cast<int>(opened_ms_.size()); }
    int closed() const { return static_cast<int>(closed_ms_.size()); }
    const QList<qint64>& opened_ms() const { return opened_ms_; }
    const QList<qint64>& closed_ms() const { return closed_ms_; }

private:
    std::unique_ptr<QThread> thread_;
    camsim::ControlServer* server_ = nullptr;  // lives and dies on thread_
    std::unique_ptr<QObject> main_context_;    // receives the copies on the main thread
    quint16 port_ = 0;
    QList<Received> received_;
    QStringList notes_;
    QList<qint64> opened_ms_;
    QList<qint64> closed_ms_;
};

}  // namespace orvo_test

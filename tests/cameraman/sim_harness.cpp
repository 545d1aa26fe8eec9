/*
 * Runs a simulated camera control server on its own thread and copies what it reports to the main
 * thread. Each server signal is handled on the server's thread, where the time is stamped, and is
 * then posted to main_context_, so the recorded lists change only on the main thread. Construction
 * blocks until the server listens, and destruction blocks until the server is deleted.
 */
#include "tests/cameraman/sim_harness.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

#include <future>
#include <utility>

#include "tools/camera-sim/control/control_server.h"
#include "webcam/cameraman/queued_call.h"

namespace orvo_test {

qint64 NowMs() {
    // The clock starts on the first call and is shared by all callers. Times stamped on the
    // simulator thread and on the main thread therefore share one baseline.
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

SimHarness::SimHarness(camsim::ControlOptions options)
    : thread_(std::make_unique<QThread>()), main_context_(std::make_unique<QObject>()) {
    options.listen_address = QHostAddress(QHostAddress::LocalHost);
    // Port 0 lets the system choose a free port. The port actually bound is read back after Start.
    options.port = 0;
    server_ = new camsim::ControlServer(options);
    thread_->setObjectName(QStringLiteral("camera sim"));
    server_->moveToThread(thread_.get());

    // The time is taken on the simulator's thread, when it happens; the copy
    // is handed to the main thread.
    QObject* context = main_context_.get();
    QObject::connect(
        server_, &camsim::ControlServer::commandReceived, server_,
        [this, context](int id, const QByteArray& payload) {
            // The time is stamped here, before queuing, so the delay until the main thread runs
            // the copy is not counted.
            const qint64 at = NowMs();
            cameraman::PostQueued(context, [this, id, payload, at] {
                received_.append({id, payload, QJsonDocument::fromJson(payload).object(), at});
            });
        },
        Qt::DirectConnection);
    QObject::connect(
        server_, &camsim::ControlServer::eventNoted, server_,
        [this, context](int, const QString& what) {
            cameraman::PostQueued(context, [this, what] { notes_.append(what); });
        },
        Qt::DirectConnection);
    QObject::connect(
        server_, &camsim::ControlServer::connectionOpened, server_,
        [this, context](int, const QString&) {
            const qint64 at = NowMs();
            cameraman::PostQueued(context, [this, at] { opened_ms_.append(at); });
        },
        Qt::DirectConnection);
    QObject::connect(
        server_, &camsim::ControlServer::connectionClosed, server_,
        [this, context](int) {
            const qint64 at = NowMs();
            cameraman::PostQueued(context, [this, at] { closed_ms_.append(at); });
        },
        Qt::DirectConnection);

    thread_->start();
    // A promise rather than a blocking queued call, whose hand-over happens
    // inside Qt where ThreadSanitizer cannot see it.
    std::promise<std::pair<QString, quint16>> started;
    std::future<std::pair<QString, quint16>> listening = started.get_future();
    camsim::ControlServer* server = server_;
    cameraman::PostQueued(server, [server, &started] {
        QString error;
        const bool ok = server->Start(error);
        started.set_value({ok ? QString() : error, server->serverPort()});
    });
    // Waits until the server thread has run Start. The promise lives in this frame, which stays
    // alive until set_value because of this wait.
    const auto [error, port] = listening.get();
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    port_ = port;
}

SimHarness::~SimHarness() {
    std::promise<void> deleted;
    std::future<void> done = deleted.get_future();
    camsim::ControlServer* server = server_;
    cameraman::PostQueued(server, [server, &deleted] {
        delete server;
        deleted.set_value();
    });
    // The thread must keep running until the deletion is done. Quitting first could leave the
    // posted deletion unrun.
    done.get();
    thread_->quit();
    thread_->wait();
}

QStringList SimHarness::Commands() const {
    QStringList names;
    for (const Received& r : received_)
        names.append(r.json.value("command").toString());
    return names;
}

QList<QByteArray> SimHarness::Payloads(const QString& command) const {
    QList<QByteArray> payloads;
    for (const Received& r : received_) {
        // A payload without a string "command" field yields an empty name, which matches only an
        // empty command.
        if (r.json.value("command").toString() == command)
            payloads.append(r.payload);
    }
    return payloads;
}

}  // namespace orvo_test

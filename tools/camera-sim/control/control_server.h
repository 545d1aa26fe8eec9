#pragma once
// The simulated camera's control service: accepts TLS 1.2 connections and
// answers CMAN packets the way the options say. Runs on the thread that
// creates it; reports what it sees through signals.

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>

#include "tools/camera-sim/control/control_options.h"

namespace camsim {

class SimConnection;

class ControlServer : public QTcpServer {
    Q_OBJECT

public:
    // Makes the self-signed identity; throws std::runtime_error on failure.
    explicit ControlServer(const ControlOptions& options, QObject* parent = nullptr);

    // Listens on the configured address and port.
    bool Start(QString& error);

    const ControlOptions& options() const { return options_; }

    // The camera's modes, switched off by set_settings.
    bool uvc_mode = false;
    bool ndi_mode = false;
    bool srt_mode = false;

    // Broadcaster kind: whether this authorize still gets the 101 answer.
    bool TakeBusyTry();
    // Whether the next encrypted connection is one to drop.
    bool TakeDropTurn();
    // disconnect_other_clients: every connection but `keep` is closed.
    void DropOthers(SimConnection* keep);

signals:
    void connectionOpened(int id, const QString& peer);
    void connectionClosed(int id);
    void commandReceived(int id, const QByteArray& payload);
    // Things the camera did on its own: "dropping", "garbage sent", "notified ...".
    void eventNoted(int id, const QString& what);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    ControlOptions options_;
    QSslConfiguration tls_;
    int next_id_ = 1;
    int busy_tries_left_ = 0;
    int drops_left_ = 0;  // meaningful when options_.drop_count > 0
};

}  // namespace camsim

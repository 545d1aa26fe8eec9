/*
 * Accepts control connections, wraps each in a QSslSocket configured with a freshly generated
 * self-signed identity, and hands it to a SimConnection parented to the server. The server keeps
 * the state that outlives a single connection: the mode flags, the broadcaster's busy-answer count
 * and the drop count. Connections consume those counts through TakeBusyTry and TakeDropTurn, so
 * the limits apply across all clients rather than per connection.
 */
#include "tools/camera-sim/control/control_server.h"

#include <QSslSocket>

#include "tools/camera-sim/control/sim_certificate.h"
#include "tools/camera-sim/control/sim_connection.h"

namespace camsim {

ControlServer::ControlServer(const ControlOptions& options, QObject* parent)
    : QTcpServer(parent),
      uvc_mode(options.uvc_mode),
      ndi_mode(options.ndi_mode),
      srt_mode(options.srt_mode),
      options_(options),
      busy_tries_left_(options.busy_tries),
      drops_left_(options.drop_count) {
    const SimIdentity identity = MakeSelfSignedIdentity();
    tls_ = QSslConfiguration::defaultConfiguration();
    tls_.setLocalCertificate(identity.certificate);
    tls_.setPrivateKey(identity.key);
    // What the cameras speak: TLS 1.2 and nothing else.
    tls_.setProtocol(QSsl::TlsV1_2);
    // The server does not ask clients for a certificate, so none is checked.
    tls_.setPeerVerifyMode(QSslSocket::VerifyNone);
}

bool ControlServer::Start(QString& error) {
    // Checked before listening so a build without a TLS back-end fails at start instead of on the
    // first handshake.
    if (!QSslSocket::supportsSsl()) {
        error = QStringLiteral("no TLS back-end");
        return false;
    }
    if (!listen(options_.listen_address, options_.port)) {
        error = errorString();
        return false;
    }
    return true;
}

// Only the broadcaster kind uses this. With --busy-tries 2 the first two authorize attempts, from
// any connections, get the busy answer and the third goes on to the password check.
bool ControlServer::TakeBusyTry() {
    if (options_.kind != 2 || busy_tries_left_ <= 0)
        return false;
    --busy_tries_left_;
    return true;
}

bool ControlServer::TakeDropTurn() {
    if (options_.drop_after_ms <= 0)
        return false;
    // A drop count of 0 means every connection is dropped, so no counter is consumed.
    if (options_.drop_count == 0)
        return true;
    if (drops_left_ <= 0)
        return false;
    --drops_left_;
    return true;
}

void ControlServer::DropOthers(SimConnection* keep) {
    // Finds connections because each SimConnection is created with the server as its parent; one
    // already closed but not yet deleted is still found, and its Drop returns at once.
    for (SimConnection* connection : findChildren<SimConnection*>()) {
        if (connection != keep)
            connection->Drop(QStringLiteral("dropped for another client"));
    }
}

void ControlServer::incomingConnection(qintptr descriptor) {
    // Created without a parent; the SimConnection reparents it to itself, and it is deleted here
    // if the descriptor cannot be adopted, in which case no id is used.
    auto* socket = new QSslSocket();
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(tls_);
    const int id = next_id_++;
    auto* connection = new SimConnection(this, socket, id);
    emit connectionOpened(id, socket->peerAddress().toString());
    connection->Start();
}

}  // namespace camsim

/*
 * Runs one client's control session over TLS: SimConnection starts the server-side handshake, cuts
 * the incoming byte stream into CMAN packets, answers the JSON command in each one, and after the
 * handshake schedules whatever misbehaviour the options ask for (dropping, notifying, garbage or
 * flooding). The ControlServer that owns it supplies the options, the shared mode flags and
 * counters, and the signals through which each event is reported. A closed_ flag makes teardown
 * happen once, whether it comes from the socket or from a Drop, and then the object deletes
 * itself.
 */
#include "tools/camera-sim/control/sim_connection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>
#include <QTimer>

#include "tools/camera-sim/control/control_server.h"

namespace camsim {
namespace {

constexpr int kHeaderBytes = 8;
// A control message larger than this is taken for a broken client.
constexpr quint32 kMaxPayloadBytes = 1024 * 1024;

// Frames a payload as "CMAN", a 4-byte big-endian length and the payload; a 300-byte payload gets
// the length bytes 00 00 01 2C, making a 308-byte packet.
QByteArray Packet(const QByteArray& payload) {
    const auto length = static_cast<quint32>(payload.size());
    QByteArray packet("CMAN");
    packet.append(static_cast<char>(length >> 24));
    packet.append(static_cast<char>(length >> 16));
    packet.append(static_cast<char>(length >> 8));
    packet.append(static_cast<char>(length));
    packet.append(payload);
    return packet;
}

// Reads four bytes from pos as a big-endian number; the caller must make sure they are present.
quint32 BigEndianAt(const QByteArray& bytes, qsizetype pos) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData() + pos);
    return (static_cast<quint32>(b[0]) << 24) | (static_cast<quint32>(b[1]) << 16) |
           (static_cast<quint32>(b[2]) << 8) | static_cast<quint32>(b[3]);
}

// Only the camera kind has a built-in serial; the others get an empty string, which get_settings
// replaces with its own placeholder id.
QString DefaultSerial(int kind) {
    // Positions 2..4 name the model: "001" is the plain Orvo.
    return kind == 0 ? QStringLiteral("SN001000042") : QString();
}

}  // namespace

SimConnection::SimConnection(ControlServer* server, QSslSocket* socket, int id)
    : QObject(server), server_(server), socket_(socket), id_(id) {
    // The socket now belongs to the connection and is deleted along with it.
    socket_->setParent(this);
    connect(socket_, &QSslSocket::encrypted, this, &SimConnection::OnEncrypted);
    connect(socket_, &QIODevice::readyRead, this, &SimConnection::OnReadyRead);
    connect(socket_, &QAbstractSocket::disconnected, this, &SimConnection::OnDisconnected);
    // Errors that leave the socket connected do not end the session here; only an error that
    // closes it is handled as a disconnect.
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this] {
        if (socket_->state() == QAbstractSocket::UnconnectedState)
            OnDisconnected();
    });
}

void SimConnection::Start() {
    // The session starts only when the handshake finishes and emits encrypted.
    socket_->startServerEncryption();
}

void SimConnection::Drop(const QString& why) {
    if (closed_)
        return;
    // Aborting before OnDisconnected closes the socket immediately; the closed_ checks keep the
    // close signal from being emitted twice if the socket then reports its own disconnect.
    emit server_->eventNoted(id_, why);
    socket_->abort();
    OnDisconnected();
}

// Every timer runs from handshake completion and uses this connection as its context, so a timer
// whose connection is already gone never fires. The drop turn is taken here, so connections that
// never finish the handshake do not use up --drop-count.
void SimConnection::OnEncrypted() {
    const ControlOptions& options = server_->options();
    if (server_->TakeDropTurn()) {
        QTimer::singleShot(options.drop_after_ms, this,
                           [this] { Drop(QStringLiteral("dropping")); });
    }
    if (!options.notification.isEmpty()) {
        QTimer::singleShot(options.notify_after_ms, this, [this] { SendNotification(); });
    }
    if (options.garbage_after_ms >= 0) {
        QTimer::singleShot(options.garbage_after_ms, this, [this] { SendGarbage(); });
    }
    if (options.flood_after_ms >= 0) {
        QTimer::singleShot(options.flood_after_ms, this, [this] {
            flooding_ = true;
            // Queued: bytesWritten may come from inside write(), and a
            // direct refill there would recurse.
            connect(socket_, &QSslSocket::encryptedBytesWritten, this, &SimConnection::Flood,
                    Qt::QueuedConnection);
            emit server_->eventNoted(id_, QStringLiteral("flooding"));
            Flood();
        });
    }
}

void SimConnection::OnDisconnected() {
    if (closed_)
        return;
    closed_ = true;
    emit server_->connectionClosed(id_);
    // Deferred, because this runs inside the socket's own signal handlers.
    deleteLater();
}

// Takes as many complete packets as the buffer holds and keeps partial ones for the next read.
// With a header giving length 20 and 15 payload bytes received, 23 is less than 28, so it waits.
void SimConnection::OnReadyRead() {
    input_.append(socket_->readAll());
    while (!closed_ && input_.size() >= 4) {
        // The magic is checked as soon as four bytes are present, so a bad stream is dropped
        // before its length arrives.
        if (!input_.startsWith("CMAN")) {
            Drop(QStringLiteral("bad packet magic from the client"));
            return;
        }
        if (input_.size() < kHeaderBytes)
            return;
        const quint32 length = BigEndianAt(input_, 4);
        if (length > kMaxPayloadBytes) {
            Drop(QStringLiteral("packet of %1 bytes from the client").arg(length));
            return;
        }
        // Compared in 64 bits so that adding the header size cannot wrap.
        if (static_cast<quint64>(input_.size()) < kHeaderBytes + static_cast<quint64>(length)) {
            return;
        }
        const QByteArray payload = input_.mid(kHeaderBytes, length);
        input_.remove(0, kHeaderBytes + length);
        Handle(payload);
    }
}

void SimConnection::Send(const QJsonObject& message) {
    if (closed_)
        return;
    // Each message becomes one compact JSON payload in its own packet; after a close nothing is
    // written.
    socket_->write(Packet(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

// The result fields are inserted last, so they override any same-named keys in members; Refuse
// below does the same with result false.
void SimConnection::Answer(const QString& name, QJsonObject members) {
    members.insert("command", name + QStringLiteral("_result"));
    members.insert("error_code", 0);
    members.insert("error_description", QString());
    members.insert("result", true);
    Send(members);
}

void SimConnection::Refuse(const QString& name, int code, const QString& description,
                           QJsonObject members) {
    members.insert("command", name + QStringLiteral("_result"));
    members.insert("error_code", code);
    members.insert("error_description", description);
    members.insert("result", false);
    Send(members);
}

void SimConnection::Handle(const QByteArray& payload) {
    // Emitted before parsing, so undecodable payloads are reported too.
    emit server_->commandReceived(id_, payload);
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    const QJsonObject command = document.object();
    const QString name = command.value("command").toString();
    // Invalid JSON, or a top-level array, gives an empty object and so no name; such a message
    // gets no answer.
    if (name.isEmpty()) {
        emit server_->eventNoted(id_, QStringLiteral("ignored a message without \"command\""));
        return;
    }
    const ControlOptions& options = server_->options();
    // Injected failures come before every other check, including authorize, so failing authorize
    // keeps the session unauthorized.
    const auto failure = options.failures.constFind(name);
    if (failure != options.failures.constEnd()) {
        Refuse(name, failure->code, failure->description);
        return;
    }
    if (name == QLatin1String("authorize")) {
        HandleAuthorize(command);
        return;
    }
    if (!authorized_) {
        Refuse(name, 2, QStringLiteral("Unauthorized"));
        return;
    }
    // The broadcaster kind answers only the composite session commands; start_web_session on it
    // ends in the invalid-syntax refusal below.
    const bool composite = options.kind == 2;
    const QString start_name =
        composite ? QStringLiteral("start_composite_session") : QStringLiteral("start_web_session");
    const QString stop_name =
        composite ? QStringLiteral("stop_composite_session") : QStringLiteral("stop_web_session");
    if (name == QLatin1String("get_settings")) {
        HandleGetSettings();
    } else if (name == QLatin1String("set_settings")) {
        HandleSetSettings(command);
    } else if (name == QLatin1String("disconnect_other_clients")) {
        // Other connections are dropped first, then this one gets its answer followed by the
        // notification.
        server_->DropOthers(this);
        Answer(name);
        Send(QJsonObject{{"command", "other_clients_disconnected_notification"}});
    } else if (name == QLatin1String("ping")) {
        // With --silent-ping the ping is left with no answer at all, neither result nor error.
        if (!options.silent_ping)
            Answer(name);
    } else if (name == start_name) {
        HandleStartSession(name, command);
    } else if (name == stop_name || name == QLatin1String("set_time") ||
               name == QLatin1String("start_mvtp_session") ||
               name == QLatin1String("stop_mvtp_session")) {
        // These succeed without changing any state.
        Answer(name);
    } else {
        Refuse(name, 31, QStringLiteral("Invalid command syntax."));
    }
}

void SimConnection::HandleAuthorize(const QJsonObject& command) {
    const QString name = QStringLiteral("authorize");
    const ControlOptions& options = server_->options();
    // Busy tries are taken before the password check, so even a correct password gets 101 while
    // tries remain, and a wrong one uses a try up as well.
    if (server_->TakeBusyTry()) {
        Refuse(name, 101, QStringLiteral("CameraError_UserWaitDelay"));
        return;
    }
    if (!options.password.isEmpty() && command.value("password").toString() != options.password) {
        Refuse(name, 2, QStringLiteral("Unauthorized"));
        return;
    }
    // Authorization is per connection; other connections still have to authorize on their own.
    authorized_ = true;
    QJsonObject members;
    // Only the camera kind reports protocol_version, and -1 leaves it out.
    if (options.kind == 0 && options.protocol_version >= 0) {
        members.insert("protocol_version", options.protocol_version);
    }
    Answer(name, members);
}

void SimConnection::HandleGetSettings() {
    const ControlOptions& options = server_->options();
    const QString serial = options.serial.isEmpty() ? DefaultSerial(options.kind) : options.serial;
    QJsonObject members;
    if (options.kind == 0) {
        members.insert("streaming_interface", 1);
        members.insert("firmware_version", options.firmware_version);
        members.insert("serial_number", serial);
        members.insert("streaming", false);
        members.insert("recording", false);
        members.insert("frame_rate", QJsonObject{{"time_scale", 30000}, {"value", 1001}});
        members.insert("features", QJsonArray{1});
        // The modes are read from the server, so a set_settings call on any connection shows up
        // here on every connection.
        members.insert("uvc_mode", server_->uvc_mode);
        members.insert("ndi_mode", server_->ndi_mode);
        members.insert("srt_mode", server_->srt_mode);
    } else if (options.kind == 1) {
        members.insert("didevive_id", serial.isEmpty() ? QStringLiteral("DV-0001") : serial);
        members.insert("didevive_name", QStringLiteral("Simulated multicam"));
        members.insert("didevive_version", options.firmware_version);
    } else {
        members.insert("broadcaster_id", serial.isEmpty() ? QStringLiteral("BC-0001") : serial);
        members.insert("broadcaster_name", QStringLiteral("Simulated broadcaster"));
        members.insert("broadcaster_version", options.firmware_version);
    }
    Answer(QStringLiteral("get_settings"), members);
}

void SimConnection::HandleSetSettings(const QJsonObject& command) {
    QJsonObject changed;
    // A key is applied only when its value is a JSON bool; a missing or non-bool value is ignored.
    // For {"uvc_mode":false,"ndi_mode":"no"} only uvc_mode changes.
    const auto apply = [&](const char* key, bool& mode) {
        const QJsonValue value = command.value(QLatin1String(key));
        if (!value.isBool())
            return;
        mode = value.toBool();
        // The key goes into the notification even when the new value equals the old one.
        changed.insert(QLatin1String(key), mode);
    };
    apply("uvc_mode", server_->uvc_mode);
    apply("ndi_mode", server_->ndi_mode);
    apply("srt_mode", server_->srt_mode);
    // The answer goes out before the notification, which only this connection receives.
    Answer(QStringLiteral("set_settings"));
    if (!changed.isEmpty()) {
        changed.insert("command", "settings_updated_notification");
        Send(changed);
    }
}

void SimConnection::HandleStartSession(const QString& name, const QJsonObject& command) {
    const ControlOptions& options = server_->options();
    // A missing or non-numeric enc_type reads as -1, which never matches a wanted encoder. With
    // --want-enc 2 and enc_type 1 the answer is error 89 carrying actual_enc_type 2.
    const int enc_type = command.value("enc_type").toInt(-1);
    if (options.wanted_enc_type && enc_type != *options.wanted_enc_type) {
        Refuse(name, 89, QStringLiteral("Please, try another encoder type"),
               QJsonObject{{"actual_enc_type", *options.wanted_enc_type}});
        return;
    }
    QJsonObject members;
    members.insert("sync_camera_port", options.sync_port);
    // Stored in the JSON as a signed 64-bit number.
    members.insert("sync_timescale", static_cast<qint64>(options.sync_timescale));
    members.insert("mvtp_pgm_port", options.mvtp_port);
    Answer(name, members);
}

void SimConnection::SendGarbage() {
    // One write, so the undecodable pieces reach the client together and the
    // broken header comes last.
    QByteArray bytes;
    // In order: invalid JSON, an unknown command, a JSON array, an empty payload, and then 16
    // bytes with no CMAN magic.
    bytes += Packet("{not json");
    bytes += Packet(R"({"command":"mystery_notification"})");
    bytes += Packet(R"([1,2,3])");
    bytes += Packet(QByteArray());
    bytes += QByteArray("JUNKJUNKJUNKJUNK");
    if (closed_)
        return;
    socket_->write(bytes);
    emit server_->eventNoted(id_, QStringLiteral("garbage sent"));
}

// Wired to encryptedBytesWritten through a queued connection, so each drained write asks for the
// next batch; flooding_ is never cleared, so this continues until the connection closes.
void SimConnection::Flood() {
    // Bounded here, so the simulator itself does not grow with a client that
    // reads slowly: the next batch goes when the last has left.
    constexpr qint64 kBacklogBytes = 256 * 1024;
    // What waits to be encrypted and what waits to reach the network.
    const qint64 backlog = socket_->bytesToWrite() + socket_->encryptedBytesToWrite();
    // Above 256 KiB of backlog no batch is written, and the next encryptedBytesWritten retries.
    // Because the check comes before the write, the backlog can reach about one batch beyond that
    // limit.
    if (closed_ || !flooding_ || backlog > kBacklogBytes ||
        socket_->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    // Built once and shared by every connection: 512 copies of an 85-byte ping_result packet (77
    // payload bytes plus the 8-byte header), 43520 bytes in all.
    static const QByteArray kBatch = [] {
        const QByteArray one = Packet(R"({"command":"ping_result","error_code":0,)"
                                      R"("error_description":"","result":true})");
        QByteArray batch;
        for (int i = 0; i < 512; ++i)
            batch += one;
        return batch;
    }();
    socket_->write(kBatch);
}

void SimConnection::SendNotification() {
    const QString which = server_->options().notification;
    // ReadControlOptions admits only will_shutdown and should_disconnect, so any value other than
    // will_shutdown here is should_disconnect.
    const QString name = which == QLatin1String("will_shutdown")
                             ? QStringLiteral("camera_will_shutdown_notification")
                             : QStringLiteral("client_should_disconnect_notification");
    Send(QJsonObject{{"command", name}});
    emit server_->eventNoted(id_, QStringLiteral("notified %1").arg(name));
}

}  // namespace camsim

#pragma once
// One client connection of the simulated camera.
//
// Packets both ways: "CMAN" | payload length (u32, big-endian) | JSON payload.

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class QSslSocket;

namespace camsim {

class ControlServer;

class SimConnection : public QObject {
    Q_OBJECT

public:
    // Takes the socket; the connection is a child of the server.
    SimConnection(ControlServer* server, QSslSocket* socket, int id);

    void Start();
    // Closes the connection at once, noting why.
    void Drop(const QString& why);

private:
    void OnEncrypted();
    void OnReadyRead();
    void OnDisconnected();

    void Handle(const QByteArray& payload);
    void HandleAuthorize(const QJsonObject& command);
    void HandleGetSettings();
    void HandleSetSettings(const QJsonObject& command);
    void HandleStartSession(const QString& name, const QJsonObject& command);

    void Send(const QJsonObject& message);
    // "<name>_result" with error_code, error_description and result.
    void Answer(const QString& name, QJsonObject members = {});
    void Refuse(const QString& name, int code, const QString& description,
                QJsonObject members = {});
    void SendGarbage();
    // Keeps the socket's outgoing buffer topped up with small packets.
    void Flood();
    void SendNotification();

    ControlServer* const server_;
    QSslSocket* const socket_;  // child
    const int id_;
    QByteArray input_;
    bool authorized_ = false;
    bool closed_ = false;
    bool flooding_ = false;
};

}  // namespace camsim

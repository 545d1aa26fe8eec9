#pragma once
// A real local HTTP server (tests/support/http_fixture.py, python3's
// http.server) started on a free port of 127.0.0.1 for the lifetime of the
// object. The test tells it how to answer each path and reads back every
// request it received, byte for byte.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <memory>

#include "tests/support/temp_dir.h"

namespace orvo_test {

// How the server answers one path; see http_fixture.py for every member.
struct HttpRoute {
    int status = 200;
    QByteArray body;
    QString body_file;
    QByteArray content_type = "application/json";
    double delay_s = 0;
    bool never = false;
    double trickle_bps = 0;
    int chunk = 65536;
    double chunk_pause_s = 0;
    qint64 truncate_at = -1;
    qint64 repeat = 0;         // > 0: the body is repeated this many times
    bool omit_length = false;  // no Content-Length: the body ends with the connection

    QJsonObject ToJson() const;
};

struct HttpRequest {
    QByteArray raw;                                // everything the client sent, as sent
    QByteArray method;                             // "GET", "POST"
    QByteArray target;                             // path and query as on the request line
    QList<QPair<QByteArray, QByteArray>> headers;  // in order, names as sent
    QByteArray body;

    // The value of the first header of that name (case-insensitive), or empty.
    QByteArray Header(const QByteArray& name) const;
};

class HttpFixture {
public:
    HttpFixture();
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    QUrl Url(const QString& path) const;

    // Takes effect with the next request.
    void SetRoute(const QString& path, const HttpRoute& route);

    // Every request received so far, in arrival order.
    QList<HttpRequest> Requests() const;
    // Runs the event loop until at least n requests have arrived.
    bool WaitForRequests(int n, int timeout_ms = 5000) const;

    const TempDir& dir() const { return dir_; }

private:
    void WriteRoutes();

    TempDir dir_;
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
    QJsonObject routes_;
};

// Splits a raw request into its parts.
HttpRequest ParseHttpRequest(const QByteArray& raw);

}  // namespace orvo_test

/*
 * Drives a python3 HTTP server that reads its answers from routes.json in a temporary folder and
 * saves each request it receives as a .req file under requests. The constructor writes the routes
 * file before starting the script, then reads the port from the script's first output line, "PORT
 * n". SetRoute rewrites the whole file, and Requests parses every saved file again on each call.
 */
#include "tests/support/http_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTest>

namespace orvo_test {

// Only one body form is written: a repeat count above zero wins over body_file, which wins over
// the inline base64 body; for example, repeat 3 writes body_repeat as the pair [base64 of body,
// 3].
QJsonObject HttpRoute::ToJson() const {
    QJsonObject o;
    o["status"] = status;
    if (repeat > 0) {
        o["body_repeat"] = QJsonArray{QString::fromLatin1(body.toBase64()), repeat};
    } else if (!body_file.isEmpty()) {
        o["body_file"] = body_file;
    } else {
        o["body_b64"] = QString::fromLatin1(body.toBase64());
    }
    o["content_type"] = QString::fromLatin1(content_type);
    o["delay_s"] = delay_s;
    o["never"] = never;
    o["trickle_bps"] = trickle_bps;
    o["chunk"] = chunk;
    o["chunk_pause_s"] = chunk_pause_s;
    o["truncate_at"] = truncate_at;
    o["omit_length"] = omit_length;
    return o;
}

QByteArray HttpRequest::Header(const QByteArray& name) const {
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

HttpRequest ParseHttpRequest(const QByteArray& raw) {
    HttpRequest r;
    r.raw = raw;
    // Without the blank line that ends the headers, the whole input is treated as the head and the
    // body stays empty; otherwise the body starts four bytes past it.
    const int end = raw.indexOf("\r\n\r\n");
    const QByteArray head = end < 0 ? raw : raw.left(end);
    r.body = end < 0 ? QByteArray() : raw.mid(end + 4);
    const QList<QByteArray> lines = head.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        if (i == 0) {
            const QList<QByteArray> parts = line.split(' ');
            r.method = parts.value(0);
            r.target = parts.value(1);
            continue;
        }
        // A line with no colon, or with the colon first, is dropped; the value is trimmed only at
        // its ends.
        const int colon = line.indexOf(':');
        if (colon > 0)
            r.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return r;
}

HttpFixture::HttpFixture() {
    WriteRoutes();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(QStringLiteral("python3"),
                    {QStringLiteral(ORVO_SOURCE_DIR "/tests/support/http_fixture.py"),
                     QString::fromStdString(dir_.path())});
    if (!process_->waitForStarted(10000)) {
        ADD_FAILURE() << "python3 did not start";
        return;
    }
    QByteArray line;
    // Polls for up to 100 rounds of 100 ms until a full line has arrived and stops early once the
    // process has exited; on any failure port_ stays 0, so started() is false.
    for (int i = 0; i < 100 && !line.contains('\n'); ++i) {
        if (!process_->waitForReadyRead(100) && process_->state() != QProcess::Running)
            break;
        line += process_->readLine();
    }
    if (!line.startsWith("PORT ")) {
        ADD_FAILURE() << "http fixture did not report its port: " << line.toStdString();
        return;
    }
    port_ = line.mid(5).trimmed().toInt();
}

HttpFixture::~HttpFixture() {
    if (!process_)
        return;
    // Closing its input is the server's stop request; kill if it lingers.
    process_->closeWriteChannel();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(2000);
    }
}

QUrl HttpFixture::Url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
}

void HttpFixture::SetRoute(const QString& path, const HttpRoute& route) {
    routes_[path] = route.ToJson();
    WriteRoutes();
}

void HttpFixture::WriteRoutes() {
    // QSaveFile writes to a temporary file and renames it on commit, so the server never sees a
    // half-written routes.json.
    QSaveFile f(QString::fromStdString(dir_.File("routes.json")));
    if (!f.open(QIODevice::WriteOnly)) {
        ADD_FAILURE() << "cannot write routes.json";
        return;
    }
    f.write(QJsonDocument(routes_).toJson());
    if (!f.commit())
        ADD_FAILURE() << "cannot commit routes.json";
}

QList<HttpRequest> HttpFixture::Requests() const {
    QList<HttpRequest> out;
    QDir d(QString::fromStdString(dir_.File("requests")));
    const QStringList names = d.entryList({QStringLiteral("*.req")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        QFile f(d.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            out.append(ParseHttpRequest(f.readAll()));
    }
    return out;
}

bool HttpFixture::WaitForRequests(int n, int timeout_ms) const {
    // qWaitFor keeps the event loop running between checks and returns false if n requests have
    // not arrived in time.
    return QTest::qWaitFor([&] { return Requests().size() >= n; }, timeout_ms);
}

}  // namespace orvo_test

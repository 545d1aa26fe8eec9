// QFileDownloader against a real local HTTP server: bodies in memory and in
// files, every failure path, the inactivity time-out and its restart by
// progress, and the size and duration bounds.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTest>

#include "tests/support/http_fixture.h"
#include "tests/update/test_env.h"
#include "webcam/update/file_downloader.h"

namespace {

using orvo_test::HttpFixture;
using orvo_test::HttpRoute;

// done is set by either ending, finished or error, while ok is set only when the download
// finishes.
struct Outcome {
    bool done = false;
    bool ok = false;
    QByteArray body;
    QString error;
    QList<qint64> progress;
};

class DownloadRun {
public:
    explicit DownloadRun(QFileDownloader& d) {
        // Both finished overloads are connected, one carrying the body and one without it, so a
        // run counts as done in either form.
        QObject::connect(&d, qOverload<const QByteArray&>(&QFileDownloader::finished), &context_,
                         [this](const QByteArray& b) {
                             out.done = out.ok = true;
                             out.body = b;
                         });
        QObject::connect(&d, qOverload<>(&QFileDownloader::finished), &context_,
                         [this] { out.done = out.ok = true; });
        QObject::connect(&d, &QFileDownloader::error, &context_, [this](const QString& e) {
            out.done = true;
            out.error = e;
        });
        QObject::connect(&d, &QFileDownloader::downloadProgress, &context_,
                         [this](qint64 r, qint64) { out.progress.append(r); });
    }
    // This processes events until either ending has been seen or ms has passed.
    bool Wait(int ms = 10000) {
        return QTest::qWaitFor([this] { return out.done; }, ms);
    }
    Outcome out;

private:
    // Declared after out, this context is destroyed first, which drops every connection before the
    // lambdas' captured this goes stale.
    QObject context_;
};

HttpRoute Body(const QByteArray& body) {
    HttpRoute r;
    r.body = body;
    r.content_type = "application/octet-stream";
    return r;
}

// Hidden files are listed too, so a leftover dot-named partial download would show up in the
// checks.
QStringList FilesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

TEST(FileDownloaderTest, HandsTheBodyOverInMemory) {
    HttpFixture server;
    ASSERT_TRUE(server.started());
    server.SetRoute("/webcam.json", Body("{\"protocol\":{}}"));
    QFileDownloader d;
    DownloadRun run(d);
    // An empty destination path keeps the body in memory; 5000 is the time-out in ms.
    d.start(server.Url("/webcam.json"), QString(), 5000);
    ASSERT_TRUE(run.Wait());
    EXPECT_TRUE(run.out.ok) << run.out.error.toStdString();
    EXPECT_EQ(run.out.body, QByteArray("{\"protocol\":{}}"));
    ASSERT_EQ(server.Requests().size(), 1);
    EXPECT_EQ(server.Requests()[0].method, QByteArray("GET"));
    EXPECT_EQ(server.Requests()[0].target, QByteArray("/webcam.json"));
}

TEST(FileDownloaderTest, WritesTheFileOnlyWhenCompleteAndHashesIt) {
    HttpFixture server;
    ASSERT_TRUE(server.started());
    QByteArray payload;
    for (int i = 0; i < 300000; ++i)
        payload.append(static_cast<char>(i * 7));
    HttpRoute route = Body(payload);
    // 300000 bytes in 32768-byte chunks make about ten chunks. With the pauses between them,
    // several progress reports arrive.
    route.chunk = 32768;
    route.chunk_pause_s = 0.05;  // Qt reports progress at most every 100 ms
    server.SetRoute("/setup.sh", route);

    const QString dir = QString::fromStdString(server.dir().File("dl"));
    QDir().mkpath(dir);
    const QString dest = dir + "/setup.sh";
    QFileDownloader d;
    DownloadRun run(d);
    bool seen_early = false;
    // Any progress report before the end that finds the final path already on disk marks the file
    // as written too early.
    QObject::connect(&d, &QFileDownloader::downloadProgress, &d, [&](qint64 r, qint64 t) {
        if (r < t && QFile::exists(dest))
            seen_early = true;  // a partial file under the final name
    });
    d.start(server.Url("/setup.sh"), dest, 5000);
    ASSERT_TRUE(run.Wait());
    ASSERT_TRUE(run.out.ok) << run.out.error.toStdString();
    EXPECT_FALSE(seen_early);
    QFile f(dest);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), payload);
    EXPECT_EQ(d.sha256(), QCryptographicHash::hash(payload, QCryptographicHash::Sha256));
    // Only the final file remains in the directory, with no temporary left beside it.
    EXPECT_EQ(FilesIn(dir), QStringList{"setup.sh"});
    ASSERT_GE(run.out.progress.size(), 3);
    EXPECT_EQ(run.out.progress.last(), payload.size());
}

struct FailureCase {
    const char* name;
    HttpRoute route;
    bool to_file;
    int timeout_ms;
    const char* expected;  // the error starts with or contains this
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

HttpRoute Status(int status, const QByteArray& body) {
    HttpRoute r = Body(body);
    r.status = status;
    return r;
}

HttpRoute Never() {
    HttpRoute r;
    r.never = true;
    return r;
}

HttpRoute Truncated() {
    HttpRoute r = Body(QByteArray(100000, 'x'));
    r.truncate_at = 50000;
    return r;
}

HttpRoute Huge() {
    HttpRoute r = Body("0123456789abcdef");
    // 3*1024*1024/16 = 196608 repeats of 16 bytes, which is 3145728 bytes.
    r.repeat = 3 * 1024 * 1024 / 16;  // 3 MB, three times the in-memory bound
    return r;
}

HttpRoute HugeUnannounced() {
    HttpRoute r = Huge();
    r.omit_length = true;  // only counting the bytes can catch it
    return r;
}

HttpRoute StallsMidway() {
    HttpRoute r = Body(QByteArray(4000, 'y'));
    r.chunk = 1000;
    // Each 2 s pause is longer than the 700 ms time-out used with this route.
    r.chunk_pause_s = 2.0;
    return r;
}

class FileDownloaderFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FileDownloaderFailureTest, EndsInErrorWithoutAFile) {
    const FailureCase& c = GetParam();
    HttpFixture server;
    ASSERT_TRUE(server.started());
    server.SetRoute("/f", c.route);
    const QString dir = QString::fromStdString(server.dir().File("dl"));
    QDir().mkpath(dir);
    QFileDownloader d;
    DownloadRun run(d);
    d.start(server.Url("/f"), c.to_file ? dir + "/f.bin" : QString(), c.timeout_ms);
    ASSERT_TRUE(run.Wait(15000));
    EXPECT_FALSE(run.out.ok);
    EXPECT_FALSE(run.out.error.isEmpty());
    EXPECT_TRUE(run.out.error.contains(QLatin1String(c.expected))) << run.out.error.toStdString();
    // Each failure leaves the directory empty, including the cases that were writing to a file.
    EXPECT_TRUE(FilesIn(dir).isEmpty()) << FilesIn(dir).join(',').toStdString();
    EXPECT_FALSE(d.isRunning());
}

// "truncated" expects an empty string, which every error contains, so that case only requires a
// non-empty error.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileDownloaderFailureTest,
    testing::Values(FailureCase{"status500", Status(500, "{\"broken"), true, 5000,
                                "Invalid http response (500)"},
                    FailureCase{"status404", Status(404, "no"), false, 5000,
                                "Invalid http response (404)"},
                    FailureCase{"silent", Never(), true, 600, "timed out"},
                    FailureCase{"stalls_midway", StallsMidway(), true, 700, "timed out"},
                    FailureCase{"truncated", Truncated(), true, 5000, ""},
                    FailureCase{"huge_in_memory", Huge(), false, 5000, "too large"},
                    FailureCase{"huge_unannounced", HugeUnannounced(), false, 5000, "too large"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(FileDownloaderTest, NobodyListeningIsAnInvalidResponse) {
    int port = 0;
    {
        // The server is destroyed at the end of this block, so the port it took has nothing
        // listening on it by the time of the request.
        HttpFixture server;  // take a free port, then let it go
        ASSERT_TRUE(server.started());
        port = server.port();
    }
    QFileDownloader d;
    DownloadRun run(d);
    d.start(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port)), QString(), 5000);
    ASSERT_TRUE(run.Wait());
    // A refused connection is reported with the "Invalid http response: " prefix.
    EXPECT_TRUE(run.out.error.startsWith("Invalid http response: ")) << run.out.error.toStdString();
}

TEST(FileDownloaderTest, ProgressRestartsTheInactivityTimeOut) {
    // Eight pauses of 300 ms: 2.4 s in all, three times the 800 ms time-out,
    // but never 800 ms without a byte.
    HttpFixture server;
    ASSERT_TRUE(server.started());
    HttpRoute route = Body(QByteArray(9000, 'z'));
    route.chunk = 1000;
    route.chunk_pause_s = 0.3;
    server.SetRoute("/slow", route);
    const QString dest = QString::fromStdString(server.dir().File("slow.bin"));
    QFileDownloader d;
    DownloadRun run(d);
    // 800 ms is the inactivity time-out that each 300 ms pause stays under.
    d.start(server.Url("/slow"), dest, 800);
    ASSERT_TRUE(run.Wait(15000));
    EXPECT_TRUE(run.out.ok) << run.out.error.toStdString();
    EXPECT_EQ(QFileInfo(dest).size(), 9000);
}

TEST(FileDownloaderTest, TotalBoundCutsATrickle) {
    HttpFixture server;
    ASSERT_TRUE(server.started());
    HttpRoute route = Body(QByteArray(100, 't'));
    route.trickle_bps = 5;  // a byte every 200 ms: never inactive
    server.SetRoute("/trickle", route);
    QFileDownloader d;
    // The total bound of 1200 ms is set before starting. 100 bytes at 5 per second would need 20
    // s, so it is this bound, not inactivity, that ends the run.
    d.setTotalTimeout(1200);
    DownloadRun run(d);
    d.start(server.Url("/trickle"), QString(), 800);
    ASSERT_TRUE(run.Wait(15000));
    EXPECT_TRUE(run.out.error.contains("not complete after")) << run.out.error.toStdString();
    // At least two progress reports show that bytes were still flowing when the run was cut.
    EXPECT_GE(run.out.progress.size(), 2);
}

TEST(FileDownloaderTest, AbortIsSilentAndLeavesNoFile) {
    HttpFixture server;
    ASSERT_TRUE(server.started());
    server.SetRoute("/slow", StallsMidway());
    const QString dir = QString::fromStdString(server.dir().File("dl"));
    QDir().mkpath(dir);
    QFileDownloader d;
    DownloadRun run(d);
    d.start(server.Url("/slow"), dir + "/a.bin", 10000);
    // The abort comes only after the first progress report, so it cuts a transfer that is already
    // under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !run.out.progress.isEmpty(); }, 10000));
    d.abort();
    // The 300 ms wait gives any late signal time to arrive before the checks that none came.
    QTest::qWait(300);
    EXPECT_FALSE(run.out.done);
    EXPECT_FALSE(d.isRunning());
    EXPECT_TRUE(FilesIn(dir).isEmpty()) << FilesIn(dir).join(',').toStdString();
}

}  // namespace

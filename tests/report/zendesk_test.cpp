// The support-desk client against a real local HTTP server: the requests as
// they go over the wire, the reply handling, one request at a time, and the
// time-outs (shortened through the test seam).

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

#include "tests/support/http_fixture.h"
#include "webcam/base/os_description.h"
#include "webcam/report/zendesk.h"

namespace {

using orvo_test::HttpFixture;
using orvo_test::HttpRoute;

// The expected Authorization header: the word Basic, a space, then the Base64 of the fixed
// user/token string.
const QByteArray kAuthorization =
    "Basic " +
    QByteArray("webcam-support@orvo.com/token:Kp3vQx9TzR7mWb2NcY5sLd8FhJ4gAe6UoV1iXt0E").toBase64();

// Sets no content type, unlike the usage-event helper, so the route's default applies.
HttpRoute Reply(int status, const QByteArray& body) {
    HttpRoute r;
    r.status = status;
    r.body = body;
    return r;
}

// Logs each of the four signals with a prefix, so one list shows which signal fired and with what
// text.
struct Outcome {
    QStringList
        events;  // "created", "ticket-error:<text>", "uploaded:<token>", "upload-error:<text>"
    void Attach(QZendesk& z) {
        QObject::connect(&z, &QZendesk::TicketCreated, &z, [this] { events << "created"; });
        QObject::connect(&z, &QZendesk::ErrorCreatingTicket, &z,
                         [this](const QString& t) { events << "ticket-error:" + t; });
        QObject::connect(&z, &QZendesk::FileUploaded, &z,
                         [this](const QString& t) { events << "uploaded:" + t; });
        QObject::connect(&z, &QZendesk::ErrorUploadingFile, &z,
                         [this](const QString& t) { events << "upload-error:" + t; });
    }
    // Returns as soon as any signal arrives; tests that must rule out a second one wait a little
    // longer themselves.
    bool Wait(int ms = 10000) {
        return QTest::qWaitFor([this] { return !events.isEmpty(); }, ms);
    }
};

// Each test gets its own server. Base points at /api/v2, and the routes show the client appending
// requests.json or uploads.json to it.
class ZendeskTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.started()); }
    QUrl Base() const { return server.Url("/api/v2"); }
    HttpFixture server;
};

TEST_F(ZendeskTest, TicketRequestAsSent) {
    server.SetRoute("/api/v2/requests.json", Reply(201, R"({"request":{"status":"new"}})"));
    QZendesk z(Base(), nullptr);
    Outcome out;
    out.Attach(z);
    // CreateTicket returns true once the request is on its way, and the outcome comes later as a
    // signal. The arguments are name, description, e-mail, upload token and version.
    ASSERT_TRUE(z.CreateTicket("Ann Lee", "No picture\nafter wake-up", "ann@example.com", "tok123",
                               "0.8.2"));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.events, QStringList{"created"});

    ASSERT_EQ(server.Requests().size(), 1);
    const auto r = server.Requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v2/requests.json");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), kAuthorization);
    // The comment body is the description, a dashed line, then the version, OS text and CPU
    // architecture on lines of their own. The OS text comes from DescribeOs, so the expectation
    // holds on any machine.
    const QJsonObject expected{
        {"request",
         QJsonObject{
             {"subject", "Orvo Wireless Webcam"},
             {"comment",
              QJsonObject{{"body", QStringLiteral("No picture\nafter wake-up\n-------------\nOrvo "
                                                  "Wireless Webcam version: 0.8.2\n OS: %1\n CPU "
                                                  "arch: %2")
                                       .arg(DescribeOs().text, QSysInfo::currentCpuArchitecture())},
                          {"uploads", "tok123"}}},
             {"requester", QJsonObject{{"name", "Ann Lee"}, {"email", "ann@example.com"}}}}}};
    // Compared as parsed objects, so member order and whitespace in the sent JSON don't matter.
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object(), expected) << r.body.toStdString();
}

TEST_F(ZendeskTest, EmptyMembersAreLeftOut) {
    server.SetRoute("/api/v2/requests.json", Reply(201, R"({"request":{"status":"open"}})"));
    QZendesk z(Base(), nullptr);
    Outcome out;
    out.Attach(z);
    ASSERT_TRUE(z.CreateTicket("", "d", "", "", "0.8.2"));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.events, QStringList{"created"});
    const QJsonObject request =
        QJsonDocument::fromJson(server.Requests()[0].body).object()["request"].toObject();
    // An empty token drops uploads entirely, while an empty name and e-mail still send requester,
    // as an empty object.
    EXPECT_FALSE(request["comment"].toObject().contains("uploads"));
    EXPECT_TRUE(request["requester"].toObject().isEmpty());
}

TEST_F(ZendeskTest, UploadRequestAsSent) {
    server.SetRoute("/api/v2/uploads.json", Reply(201, R"({"upload":{"token":"up-77"}})"));
    // Since 13 is odd, i * 13 runs through all 256 byte values, zero included, so any change to
    // the bytes on the way would show as a mismatch.
    QByteArray content;
    for (int i = 0; i < 5000; ++i)
        content.append(static_cast<char>(i * 13));
    const QString dir = QString::fromStdString(server.dir().path());
    QFile f(dir + "/logs.zip");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();

    QZendesk z(Base(), nullptr);
    Outcome out;
    out.Attach(z);
    // UploadFile takes the folder and the file name separately, and only the name goes into the
    // query.
    ASSERT_TRUE(z.UploadFile(dir, "logs.zip"));
    ASSERT_TRUE(out.Wait());
    // FileUploaded passes on the token from the reply's upload object.
    EXPECT_EQ(out.events, QStringList{"uploaded:up-77"});
    out.events.clear();
    // A third argument adds token= to the query after the file name.
    ASSERT_TRUE(z.UploadFile(dir, "logs.zip", "up-77"));
    ASSERT_TRUE(out.Wait());

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v2/uploads.json?filename=logs.zip");
    EXPECT_EQ(requests[1].target, "/api/v2/uploads.json?filename=logs.zip&token=up-77");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/binary");
    EXPECT_EQ(requests[0].Header("Authorization"), kAuthorization);
    EXPECT_EQ(requests[0].body, content);
}

// ticket picks which call is made, and so which route answers it.
struct ReplyCase {
    const char* name;
    bool ticket;
    HttpRoute route;
    const char* expected;
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

// The 16-byte opening of a description string, repeated 200000 times with no closing quote and no
// Content-Length. Only a size limit can end the read, and the expected text shows that limit is
// hit before any parse.
HttpRoute Huge() {
    HttpRoute r = Reply(200, "{\"description\":\"");
    r.repeat = 200000;  // 3 MB
    r.omit_length = true;
    return r;
}

class ZendeskReplyTest : public ZendeskTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ZendeskReplyTest, EndsInOneSignal) {
    const ReplyCase& c = GetParam();
    server.SetRoute(c.ticket ? "/api/v2/requests.json" : "/api/v2/uploads.json", c.route);
    const QString dir = QString::fromStdString(server.dir().path());
    QFile f(dir + "/logs.zip");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("zip");
    f.close();
    QZendesk z(Base(), nullptr);
    Outcome out;
    out.Attach(z);
    ASSERT_TRUE(c.ticket ? z.CreateTicket("n", "d", "e@x.io", "", "0.8.2")
                         : z.UploadFile(dir, "logs.zip"));
    ASSERT_TRUE(out.Wait());
    // The extra 50 ms give a stray second signal time to arrive before the exact comparison.
    QTest::qWait(50);
    EXPECT_EQ(out.events, QStringList{QString::fromUtf8(c.expected)});
    // After any outcome the client is free to take the next request.
    EXPECT_FALSE(z.isPending());
}

// A 201 with an "open" request counts as created. A "closed" request or an error status reports
// the reply's description, and a non-JSON error page gives an empty text. JSON that does not
// parse, or an upload reply without a token, gives "Invalid reply from server".
INSTANTIATE_TEST_SUITE_P(
    Cases, ZendeskReplyTest,
    testing::Values(
        ReplyCase{"ticket_open", true, Reply(201, R"({"request":{"status":"open"}})"), "created"},
        ReplyCase{"ticket_closed", true,
                  Reply(200, R"({"request":{"status":"closed"},"description":"Ticket closed"})"),
                  "ticket-error:Ticket closed"},
        ReplyCase{"ticket_422", true, Reply(422, R"({"description":"Email is invalid"})"),
                  "ticket-error:Email is invalid"},
        ReplyCase{"ticket_500_not_json", true, Reply(500, "<html>oops</html>"), "ticket-error:"},
        ReplyCase{"ticket_broken_json", true, Reply(201, R"({"request":{"status":"op)"),
                  "ticket-error:Invalid reply from server"},
        ReplyCase{"ticket_huge", true, Huge(), "ticket-error:Reply from server too large"},
        ReplyCase{"upload_401", false, Reply(401, R"({"description":"Couldn't authenticate you"})"),
                  "upload-error:Couldn't authenticate you"},
        ReplyCase{"upload_no_token", false, Reply(201, R"({"upload":{}})"),
                  "upload-error:Invalid reply from server"},
        ReplyCase{"upload_huge", false, Huge(), "upload-error:Reply from server too large"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST_F(ZendeskTest, OneRequestAtATimeAndASilentServerTimesOut) {
    HttpRoute never;
    never.never = true;
    server.SetRoute("/api/v2/requests.json", never);
    server.SetRoute("/api/v2/uploads.json", never);
    const QString dir = QString::fromStdString(server.dir().path());
    QFile f(dir + "/logs.zip");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("zip");
    f.close();

    QZendesk z(Base(), nullptr);
    // Defaults are 10 s for a ticket and 20 s for an upload; setTimeouts shortens both, in that
    // order.
    EXPECT_EQ(QZendesk::kTicketTimeoutMs, 10000);
    EXPECT_EQ(QZendesk::kUploadTimeoutMs, 20000);
    z.setTimeouts(400, 800);
    Outcome out;
    out.Attach(z);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(z.CreateTicket("n", "d", "e@x.io", "", "0.8.2"));
    // Waits until the first request reaches the server, so the refusals below happen while it is
    // pending.
    ASSERT_TRUE(server.WaitForRequests(1));
    // While a request is pending, both calls return false and send nothing.
    EXPECT_FALSE(z.CreateTicket("n", "d", "e@x.io", "", "0.8.2"));
    EXPECT_FALSE(z.UploadFile(dir, "logs.zip"));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.events, QStringList{"ticket-error:Unable To Reach Server"});
    // 360 is 90 % of the 400 ms ticket time-out.
    EXPECT_GE(clock.elapsed(), 360);  // a coarse timer may fire up to 5 % early
    // Gives any refused request time to arrive; a count still at 1 shows none was sent.
    QTest::qWait(200);
    EXPECT_EQ(server.Requests().size(), 1);

    out.events.clear();
    clock.restart();
    // The time-out cleared the pending request, so this upload is accepted.
    ASSERT_TRUE(z.UploadFile(dir, "logs.zip"));
    ASSERT_TRUE(out.Wait());
    EXPECT_EQ(out.events, QStringList{"upload-error:Unable To Reach Server"});
    // 720 is 90 % of 800, so the upload ran on its own, longer time-out rather than the ticket's.
    EXPECT_GE(clock.elapsed(), 720);
    EXPECT_EQ(server.Requests().size(), 2);
}

}  // namespace

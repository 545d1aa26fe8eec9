// Usage events: which properties each event carries, and the requests and
// reply handling against a real local HTTP server.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include "tests/support/http_fixture.h"
#include "webcam/report/mixpanel.h"

namespace {

using orvo_test::HttpFixture;
using orvo_test::HttpRoute;

// Every test builds its host here, so only the machine id varies between calls; os_version is the
// number 6, which the property test checks arrives as a JSON number rather than a string.
QMixpanel::Host TestHost(const QByteArray& machine_id) {
    QMixpanel::Host h;
    h.machine_id = machine_id;
    h.os = "debian";
    h.os_version = 6;
    h.pretty_os = "Linux 6 (6.1.0-18-amd64)";
    h.arch = "x86_64";
    return h;
}

// One row of the property table: the Properties arguments, plus the keys that must and must not
// appear on top of the common set.
struct PropertyCase {
    const char* name;
    QByteArray machine_id;
    int camera_type;
    const char* serial;
    const char* os;
    std::optional<qint64> duration;
    QStringList present;  // beyond the common ones
    QStringList absent;
};

TEST(MixpanelPropertiesTest, EachEventCarriesWhatItShould) {
    // Keys that every event in the table carries whatever the camera type; each case's present
    // list adds to these, and the size check below makes the two lists together the complete key
    // set.
    const QStringList common{"token",   "os",   "os_version",  "pretty_os",
                             "version", "arch", "app_variant", "source_type"};
    // As the rows show, types 0, 1 and 2 send camera_firmware_version, plus the serial when one is
    // given. Type 4 sends didevive_version, and didevive_os only for a non-empty os string; it
    // drops the serial, so "ignored" never appears. An empty machine id leaves out distinct_id,
    // and duration appears only when one is passed.
    const PropertyCase kCases[] = {
        {"camera with serial",
         "abc123",
         1,
         "OA1234",
         "",
         std::nullopt,
         {"distinct_id", "camera_firmware_version", "camera_serial_number"},
         {"didevive_version", "didevive_os", "duration"}},
        {"no machine id, no serial",
         "",
         0,
         "",
         "",
         std::nullopt,
         {"camera_firmware_version"},
         {"distinct_id", "camera_serial_number", "didevive_version", "duration"}},
        {"multicam with os",
         "",
         4,
         "ignored",
         "DOS 2.1",
         std::nullopt,
         {"didevive_version", "didevive_os"},
         {"camera_firmware_version", "camera_serial_number"}},
        {"multicam without os",
         "",
         4,
         "",
         "",
         std::nullopt,
         {"didevive_version"},
         {"didevive_os", "camera_firmware_version"}},
        {"stop with duration",
         "",
         2,
         "S",
         "",
         95,
         {"camera_firmware_version", "camera_serial_number", "duration"},
         {"distinct_id"}},
    };
    for (const PropertyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const QJsonObject p =
            QMixpanel::Properties(TestHost(c.machine_id), "1.2.3", QString::fromUtf8(c.serial),
                                  c.camera_type, QString::fromUtf8(c.os), c.duration);
        for (const QString& key : common + c.present)
            EXPECT_TRUE(p.contains(key)) << key.toStdString();
        for (const QString& key : c.absent)
            EXPECT_FALSE(p.contains(key)) << key.toStdString();
        // Comparing sizes, not only the contains checks, is what catches a stray key that no case
        // lists.
        EXPECT_EQ(p.size(), common.size() + c.present.size());
    }
    // One type-4 call traced: the second argument lands in didevive_version while version keeps
    // the application's own number, and the duration 95 goes out as the string "95", not as a
    // number.
    const QJsonObject p =
        QMixpanel::Properties(TestHost("id-1"), "1.2.3", "OA1", 4, "DOS", qint64{95});
    EXPECT_EQ(p["token"].toString(), "7c1e04b9a83f52d6e0b17a4c9d2f8e61");
    EXPECT_EQ(p["distinct_id"].toString(), "id-1");
    EXPECT_EQ(p["os_version"].toInt(), 6);
    // QJsonValue reports every JSON number as a double, so this pins os_version as numeric rather
    // than text.
    EXPECT_TRUE(p["os_version"].isDouble());
    EXPECT_EQ(p["version"].toString(), "0.8.2");
    EXPECT_EQ(p["app_variant"].toString(), "Orvo Wireless Webcam");
    EXPECT_EQ(p["source_type"].toString(), "Didevive");
    EXPECT_EQ(p["didevive_version"].toString(), "1.2.3");
    EXPECT_EQ(p["didevive_os"].toString(), "DOS");
    EXPECT_EQ(p["duration"].toString(), "95");
    // source_type follows the camera type: 4 gives Didevive, 5 gives Corvin and 6 gives Unknown.
    EXPECT_EQ(QMixpanel::Properties(TestHost(""), "", "", 6, "", {})["source_type"].toString(),
              "Unknown");
    EXPECT_EQ(QMixpanel::Properties(TestHost(""), "", "", 5, "", {})["source_type"].toString(),
              "Corvin");
}

// Records the two outcome signals in arrival order, so a test can assert both which signal fired
// and that only one did; the QMixpanel is the connection context, so the lambdas stop with it.
struct Events {
    QStringList seen;
    void Attach(QMixpanel& m) {
        QObject::connect(&m, &QMixpanel::EventPosted, &m, [this] { seen << "posted"; });
        QObject::connect(&m, &QMixpanel::ErrorSendingEvent, &m,
                         [this](const QString& t) { seen << "error:" + t; });
    }
};

// Replies as text/plain, the type the client names in its Accept header.
HttpRoute Reply(int status, const QByteArray& body) {
    HttpRoute r;
    r.status = status;
    r.body = body;
    r.content_type = "text/plain";
    return r;
}

// Builds the exact bytes the client must send: "data=", then the event as indented JSON, then
// ",ip=1". The comparison is byte for byte, so the indentation and QJsonObject's sorted keys
// (event before properties) both matter.
QByteArray ExpectedBody(const char* event, const QJsonObject& properties) {
    return "data=" +
           QJsonDocument(QJsonObject{{"event", event}, {"properties", properties}})
               .toJson(QJsonDocument::Indented) +
           ",ip=1";
}

TEST(MixpanelTest, EventsGoOutAsFormPosts) {
    HttpFixture server;
    ASSERT_TRUE(server.started());
    server.SetRoute("/track", Reply(200, "1"));
    QUrl url = server.Url("/track");
    // A fragment on the configured URL must not reach the server; the target check below shows
    // only the path goes out.
    url.setFragment("live-event");
    const QMixpanel::Host host = TestHost("machine-9");

    // Constructing the client already posts oww_open with camera type 6 and an empty version and
    // serial, so one request is awaited before any session call.
    QMixpanel m(url, host, nullptr);
    Events events;
    events.Attach(m);
    // Waiting here also makes oww_open the first request, which the prefix checks on bodies[0]
    // rely on.
    ASSERT_TRUE(server.WaitForRequests(1));
    m.SessionStarted("2.0.1", "OB0001", 2, "");
    m.SessionStopped(qint64{61}, "2.0.1", "OB0001", 2, "");
    // A stop with no duration, type 4 and no serial, so its body differs from the first stop's.
    m.SessionStopped(std::nullopt, "3.1", "", 4, "");
    ASSERT_TRUE(server.WaitForRequests(4));
    // Four posted signals: open, start and the two stops.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.seen.size() == 4; }, 5000));
    EXPECT_EQ(events.seen, QStringList(4, "posted"));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/track");  // the fragment stays on this side
        EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(r.Header("Accept"), "text/plain");
    }
    // Bodies in whatever order the connections arrived; compare as a set.
    QList<QByteArray> bodies;
    for (const auto& r : requests)
        bodies << r.body;
    // Properties itself supplies the expected properties, so this checks event names and the
    // envelope rather than re-deriving each key.
    const QList<QByteArray> expected{
        ExpectedBody("oww_open", QMixpanel::Properties(host, "", "", 6, "", std::nullopt)),
        ExpectedBody("oww_session_started",
                     QMixpanel::Properties(host, "2.0.1", "OB0001", 2, "", std::nullopt)),
        ExpectedBody("oww_session_stopped",
                     QMixpanel::Properties(host, "2.0.1", "OB0001", 2, "", qint64{61})),
        ExpectedBody("oww_session_stopped",
                     QMixpanel::Properties(host, "3.1", "", 4, "", std::nullopt))};
    for (const QByteArray& e : expected)
        EXPECT_TRUE(bodies.contains(e)) << e.toStdString();
    // A spot check on the raw layout: four-space indentation, and a newline after the closing
    // brace before ",ip=1".
    EXPECT_TRUE(bodies[0].startsWith("data={\n    \"event\": \"oww_open\",\n"))
        << bodies[0].toStdString();
    EXPECT_TRUE(bodies[0].endsWith("}\n,ip=1"));
}

struct ReplyCase {
    const char* name;
    HttpRoute route;
    const char* expected;
};

// Gives gtest the short case name in failure output instead of a byte dump of the struct.
void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

// 16 bytes repeated 100000 times make a 1,600,000-byte reply with no Content-Length, so the client
// cannot learn the size up front and must give up while reading.
HttpRoute Huge() {
    HttpRoute r = Reply(200, "1111111111111111");
    r.repeat = 100000;
    r.omit_length = true;
    return r;
}

class MixpanelReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(MixpanelReplyTest, OpenEventOutcome) {
    HttpFixture server;
    ASSERT_TRUE(server.started());
    server.SetRoute("/track", GetParam().route);
    QMixpanel m(server.Url("/track"), TestHost(""), nullptr);
    Events events;
    events.Attach(m);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !events.seen.isEmpty(); }, 10000));
    // The extra 50 ms let a second, unwanted signal arrive before the exact comparison, which
    // therefore also proves only one signal fired.
    QTest::qWait(50);
    EXPECT_EQ(events.seen, QStringList{QString::fromUtf8(GetParam().expected)});
}

// Body "1" is success. "0" or an empty body give the fixed "Invalid data sent!". A 400 whose JSON
// has an error member reports that member's text, and an oversized reply reports its own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, MixpanelReplyTest,
    testing::Values(ReplyCase{"accepted", Reply(200, "1"), "posted"},
                    ReplyCase{"refused", Reply(200, "0"), "error:Invalid data sent!"},
                    ReplyCase{"empty", Reply(200, ""), "error:Invalid data sent!"},
                    ReplyCase{"error_member", Reply(400, R"({"error":"token missing","status":0})"),
                              "error:token missing"},
                    ReplyCase{"huge", Huge(), "error:Reply from server too large"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

TEST(MixpanelTest, ASilentServerIsGivenUp) {
    HttpFixture server;
    ASSERT_TRUE(server.started());
    server.SetRoute("/track", Reply(200, "1"));
    QMixpanel m(server.Url("/track"), TestHost(""), nullptr);
    Events events;
    events.Attach(m);
    // The open event finishes against a working route first, so the silent route only affects the
    // next request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.seen.size() == 1; }, 10000));
    HttpRoute never;
    never.never = true;
    server.SetRoute("/track", never);
    // Shortens the wait for a reply to 500 ms, so the silent server is given up well inside the 10
    // s wait.
    m.setTransferTimeout(500);
    m.SessionStarted("1", "S", 0, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.seen.size() == 2; }, 10000));
    // Only the prefix is checked, since the time-out text is not pinned by this test.
    EXPECT_TRUE(events.seen[1].startsWith("error:")) << events.seen[1].toStdString();
    // Two requests in all: the post that timed out is not sent again.
    EXPECT_EQ(server.Requests().size(), 2);
}

}  // namespace

// A whole problem report: the form, the zipped log (opened with a real
// unzip), the upload and the ticket at a real local HTTP server, the
// message window's texts and what closing it does, the remembered entries.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "tests/support/http_fixture.h"
#include "tests/support/temp_dir.h"
#include "webcam/report/log_sender.h"
#include "webcam/report/message_window.h"
#include "webcam/report/report_problem_dialog.h"
#include "webcam/report/zendesk.h"

namespace {

using orvo_test::HttpFixture;
using orvo_test::HttpRoute;
using orvo_test::ScopedEnv;
using orvo_test::TempDir;

// The whole message text is compared, including the two spaces after the first period.
constexpr char kNetworkIssue[] =
    "Network Connection Issue.  Please connect to the internet and try again.";

// These organization and application names must be the ones the sender saves under, or the
// remembered-entry checks would read an empty store.
QSettings Settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "OrvoInc",
                     "OrvoWirelessWebcam");
}

HttpRoute Reply(int status, const QByteArray& body) {
    HttpRoute r;
    r.status = status;
    r.body = body;
    return r;
}

// Runs `unzip` with the arguments; returns its exit code and output.
int Unzip(const QStringList& args, QByteArray* out) {
    // Stdout and stderr are merged so any failure message is printed. A run that does not finish
    // within 20 s returns -1, whereas unzip's own exit codes are never negative.
    QProcess p;
    p.start("unzip", args);
    if (!p.waitForFinished(20000))
        return -1;
    *out = p.readAllStandardOutput() + p.readAllStandardError();
    return p.exitCode();
}

class LogSenderTest : public testing::Test {
protected:
    // Settings are cleared so entries remembered by an earlier case do not prefill the form. The
    // log has 2000 lines of 44 bytes plus the digits of the line number, 94890 bytes in all, and
    // is read back as exact bytes to compare with what unzip extracts.
    void SetUp() override {
        ASSERT_TRUE(server.started());
        Settings().clear();
        log_dir = QString::fromStdString(logs.path());
        QFile log(log_dir + "/webcam.log");
        ASSERT_TRUE(log.open(QIODevice::WriteOnly));
        for (int i = 0; i < 2000; ++i)
            log.write(QByteArray("[2026-12-12  19:00:00.000] line ") + QByteArray::number(i) +
                      " of the log\n");
        log.close();
        QFile f(log_dir + "/webcam.log");
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        log_content = f.readAll();
    }

    // Fills the form and presses OK.
    std::unique_ptr<QLogSender> Send(bool attach, const QString& name = "Ann Lee") {
        // Both timeouts are 3000 ms, so a silent route fails within a few seconds. The warning
        // hook turns any validation warning into a test failure instead of a modal box, and
        // accept() stands for pressing OK.
        auto sender = std::make_unique<QLogSender>(log_dir, "webcam.log");
        sender->zendesk()->setTimeouts(3000, 3000);
        sender->Show();
        ReportProblemDialog* d = sender->dialog();
        EXPECT_NE(d, nullptr);
        if (!d)
            return sender;
        d->setWarning([](const QString& t, const QString& m) {
            ADD_FAILURE() << "warning " << t.toStdString() << ": " << m.toStdString();
        });
        d->nameEdit()->setText(name);
        d->emailEdit()->setText("ann@example.com");
        d->descriptionEdit()->setPlainText("The picture freezes.");
        d->attachBox()->setChecked(attach);
        d->accept();
        return sender;
    }

    // This polls until the message window exists and its text matches exactly, for up to 15 s by
    // default.
    bool WaitForMessage(QLogSender& s, const QString& text, int ms = 15000) {
        return QTest::qWaitFor(
            [&] { return s.messageWindow() && report::MessageText(s.messageWindow()) == text; },
            ms);
    }

    // Deletion after the click is deferred, so without the short wait both pointers would still
    // read non-null.
    void ClickOk(QLogSender& s) {
        QPushButton* ok = nullptr;
        for (QPushButton* b : s.messageWindow()->findChildren<QPushButton*>()) {
            if (b->text() == "Ok")
                ok = b;
        }
        ASSERT_NE(ok, nullptr);
        QTest::mouseClick(ok, Qt::LeftButton);
        QTest::qWait(50);  // deletions are deferred
    }

    // The server is declared before desk because members are built in declaration order and desk
    // reads server.port().
    HttpFixture server;
    ScopedEnv desk{"ORVO_SUPPORT_DESK_URL",
                   "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v2"};
    TempDir logs;
    QString log_dir;
    QByteArray log_content;
};

TEST_F(LogSenderTest, ReportWithLogsIsAnUploadThenATicketCarryingIt) {
    server.SetRoute("/api/v2/uploads.json", Reply(201, R"({"upload":{"token":"tok-42"}})"));
    server.SetRoute("/api/v2/requests.json", Reply(201, R"({"request":{"status":"new"}})"));
    auto sender = Send(true);
    // The message window must exist as soon as Send returns, before any reply has arrived.
    ASSERT_TRUE(sender->messageWindow());
    EXPECT_EQ(sender->messageWindow()->windowTitle(), "Report problem");
    ASSERT_TRUE(WaitForMessage(*sender, "Sent successfully"));

    // Remembered for the next report.
    EXPECT_EQ(Settings().value("ReportName").toString(), "Ann Lee");
    EXPECT_EQ(Settings().value("ReportEmail").toString(), "ann@example.com");
    EXPECT_EQ(Settings().value("ReportDesc").toString(), "The picture freezes.");
    EXPECT_EQ(Settings().value("ReportAttach").toBool(), true);

    const auto requests = server.Requests();
    // There must be exactly two requests, with the upload first, because the ticket carries the
    // token from the upload reply ("tok-42").
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].target, "/api/v2/uploads.json?filename=logs.zip");
    EXPECT_EQ(requests[1].target, "/api/v2/requests.json");
    const QJsonObject ticket =
        QJsonDocument::fromJson(requests[1].body).object()["request"].toObject();
    EXPECT_EQ(ticket["comment"].toObject()["uploads"].toString(), "tok-42");
    EXPECT_EQ(ticket["requester"].toObject()["name"].toString(), "Ann Lee");
    // The ticket body starts with the description, then a dashed separator and the version line,
    // followed by the OS details.
    EXPECT_TRUE(ticket["comment"].toObject()["body"].toString().startsWith(
        "The picture freezes.\n-------------\nOrvo Wireless Webcam version: 0.8.2\n OS: "));

    // What was uploaded is logs.zip as written, and a real unzip opens it
    // with the password, and only with it.
    QFile zip_file(log_dir + "/logs.zip");
    ASSERT_TRUE(zip_file.open(QIODevice::ReadOnly));
    // The uploaded bytes must equal logs.zip as it was written to the log folder.
    EXPECT_EQ(requests[0].body, zip_file.readAll());
    // unzip reads from a path, so the uploaded body is written to a file first.
    const QString uploaded = QString::fromStdString(server.dir().File("uploaded.zip"));
    QFile out(uploaded);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(requests[0].body);
    out.close();
    QByteArray text;
    // -P gives the archive's password and -p extracts to stdout, so the output must equal the log
    // byte for byte.
    ASSERT_EQ(Unzip({"-P", "Hq4mZt8WcR2p", "-p", uploaded, "webcam.log"}, &text), 0) << text.data();
    EXPECT_EQ(text, log_content);
    QByteArray listing;
    // The -Z -v listing shows per-entry details, and here the entry must be both deflated and
    // encrypted.
    ASSERT_EQ(Unzip({"-Z", "-v", uploaded}, &listing), 0) << listing.data();
    EXPECT_TRUE(listing.contains("compression method:                             deflated"))
        << listing.data();
    EXPECT_TRUE(listing.contains("file security status:                           encrypted"))
        << listing.data();
    EXPECT_TRUE(listing.contains("webcam.log"));
    // A wrong password must make unzip exit with a nonzero code.
    EXPECT_NE(Unzip({"-P", "wrong", "-p", uploaded, "webcam.log"}, &text), 0);

    // Closing the success window ends the report.
    ClickOk(*sender);
    // Clicking OK on the success window removes both the form and the window.
    EXPECT_EQ(sender->dialog(), nullptr);
    EXPECT_EQ(sender->messageWindow(), nullptr);
}

TEST_F(LogSenderTest, WithoutLogsThereIsNoArchiveAndNoUpload) {
    server.SetRoute("/api/v2/requests.json", Reply(201, R"({"request":{"status":"open"}})"));
    auto sender = Send(false);
    ASSERT_TRUE(WaitForMessage(*sender, "Sent successfully"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].target, "/api/v2/requests.json");
    EXPECT_FALSE(QJsonDocument::fromJson(requests[0].body)
                     .object()["request"]
                     .toObject()["comment"]
                     .toObject()
                     .contains("uploads"));
    // With logs unchecked, no logs.zip is written at all, and the unchecked box is remembered.
    EXPECT_FALSE(QFile::exists(log_dir + "/logs.zip"));
    EXPECT_EQ(Settings().value("ReportAttach").toBool(), false);

    // The next report starts from the remembered entries.
    QLogSender next(log_dir, "webcam.log");
    next.Show();
    // A new sender prefills the form from the saved entries, including the unchecked attach box.
    EXPECT_EQ(next.dialog()->nameEdit()->text(), "Ann Lee");
    EXPECT_FALSE(next.dialog()->attachBox()->isChecked());
}

// A failure case holds the two routes, the exact message expected, and how many requests must
// reach the server. An empty ticket route is fine when the upload fails first.
struct FailureCase {
    const char* name;
    HttpRoute upload;
    HttpRoute ticket;
    const char* message;
    int requests;
};

// Makes gtest print the case's name instead of its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

// A route with never set receives the request but never replies, so the client's 3000 ms timeout
// produces "Unable To Reach Server".
HttpRoute Silent() {
    HttpRoute r;
    r.never = true;
    return r;
}

const HttpRoute kUploadOk = Reply(201, R"({"upload":{"token":"t"}})");

class LogSenderFailureTest : public LogSenderTest,
                             public testing::WithParamInterface<FailureCase> {};

TEST_P(LogSenderFailureTest, ShowsWhyAndKeepsTheForm) {
    const FailureCase& c = GetParam();
    server.SetRoute("/api/v2/uploads.json", c.upload);
    server.SetRoute("/api/v2/requests.json", c.ticket);
    auto sender = Send(true);
    ASSERT_TRUE(WaitForMessage(*sender, QString::fromUtf8(c.message)))
        << (sender->messageWindow() ? report::MessageText(sender->messageWindow()).toStdString()
                                    : "no window");
    // The count is 1 when the upload fails, since the ticket is then never sent, and 2 when the
    // ticket itself fails.
    EXPECT_EQ(server.Requests().size(), c.requests);
    // The entries survive the failed send.
    EXPECT_EQ(Settings().value("ReportEmail").toString(), "ann@example.com");
    ClickOk(*sender);
    EXPECT_EQ(sender->messageWindow(), nullptr);
    // The form is kept after the failure so the user can try again.
    EXPECT_NE(sender->dialog(), nullptr);  // the form is kept for another try
}

// A refusal with a JSON description shows that description. A 500 with an empty body, or one with
// a non-JSON body such as "gateway", shows the network text. The names become test names, so they
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogSenderFailureTest,
    testing::Values(
        FailureCase{"upload_refused",
                    Reply(413, R"({"description":"File too large"})"),
                    {},
                    "File upload failed with error: File too large",
                    1},
        FailureCase{"upload_500_empty", Reply(500, ""), {}, kNetworkIssue, 1},
        FailureCase{"upload_silent",
                    Silent(),
                    {},
                    "File upload failed with error: Unable To Reach Server",
                    1},
        FailureCase{"ticket_refused", kUploadOk, Reply(422, R"({"description":"Email invalid"})"),
                    "Ticket creation failed with error: Email invalid", 2},
        FailureCase{"ticket_500_empty", kUploadOk, Reply(500, "gateway"), kNetworkIssue, 2},
        FailureCase{"ticket_silent", kUploadOk, Silent(),
                    "Ticket creation failed with error: Unable To Reach Server", 2}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// While the first ticket request hangs, a second archive and a second ticket must send nothing:
// CreateTicket returns false and the server still counts one request.
TEST_F(LogSenderTest, ASecondSendWhilePendingDoesNothing) {
    HttpRoute silent;
    silent.never = true;
    server.SetRoute("/api/v2/requests.json", silent);
    auto sender = Send(false);
    ASSERT_TRUE(server.WaitForRequests(1));
    sender->ArchiveLogs();
    EXPECT_FALSE(sender->zendesk()->CreateTicket("n", "d", "e@x.io", "", "0.8.2"));
    ASSERT_TRUE(
        WaitForMessage(*sender, "Ticket creation failed with error: Unable To Reach Server"));
    EXPECT_EQ(server.Requests().size(), 1);
}

TEST_F(LogSenderTest, MissingLogIsAZipError) {
    ASSERT_TRUE(QFile::remove(log_dir + "/webcam.log"));
    auto sender = Send(true);
    // A missing log fails at the zip step, before any request is made.
    ASSERT_TRUE(WaitForMessage(*sender, "ZIP compressing Error!"));
    // The pause gives any stray request time to reach the server before the test checks that none
    // arrived.
    QTest::qWait(100);
    EXPECT_TRUE(server.Requests().isEmpty());
    EXPECT_FALSE(QFile::exists(log_dir + "/logs.zip"));
}

}  // namespace

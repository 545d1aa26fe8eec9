// QUpdater: the manifest decision as a table, then whole checks and updates
// against a real local HTTP server playing the content server, with the
// dialogs answered through the prompt seam (and once through the real one).

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <optional>

#include "tests/support/http_fixture.h"
#include "tests/update/test_env.h"
#include "webcam/update/update_dialog.h"
#include "webcam/update/updater.h"
#include "webcam/update/waiting_dialog.h"

namespace {

using orvo_test::HttpFixture;
using orvo_test::HttpRoute;

// The updater's stored skip is read and cleared through these same names; the settings file lands
// under the XDG_CONFIG_HOME set by test_env.
QSettings Settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "OrvoInc",
                     "OrvoWirelessWebcam");
}

// Text Qt cannot parse, including the empty string, gives a null QVersionNumber, which the table
// uses for "no version".
QVersionNumber V(const char* text) {
    return QVersionNumber::fromString(QLatin1String(text));
}

// ---------------------------------------------------------------------------
// The decision, installed 0.8.2.

struct DecisionCase {
    const char* latest;
    const char* min_required;
    const char* skipped;
    bool interactive;
    UpdateAction expected;
};

// Lets gtest name a failing row by its versions and mode instead of raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* out) {
    *out << "latest " << c.latest << " min " << c.min_required << " skipped " << c.skipped
         << (c.interactive ? " interactive" : " timer");
}

class DecisionTest : public testing::TestWithParam<DecisionCase> {};

// Installed stays at 0.8.2; only the manifest's latest and minimum and the skipped version change
// from row to row.
TEST_P(DecisionTest, FollowsTheManifest) {
    const DecisionCase& c = GetParam();
    UpdateManifest m;
    m.latest = V(c.latest);
    m.min_required = V(c.min_required);
    EXPECT_EQ(DecideUpdate(V("0.8.2"), m, V(c.skipped), c.interactive), c.expected);
}

// Reading the rows: a minimum above the installed one (0.8.3 > 0.8.2) forces the update, even for
// a skipped version when the user asked, yet a timer check of that skipped version does nothing; a
// minimum of 0.9 with latest 0.8.1 stays up to date because latest is not newer; 0.8.10 beats
// 0.8.2 since segments compare as numbers, 10 > 2.
INSTANTIATE_TEST_SUITE_P(
    Table, DecisionTest,
    testing::Values(DecisionCase{"", "", "0.0.0", true, UpdateAction::kUpToDate},
                    DecisionCase{"0.8.2", "", "0.0.0", true, UpdateAction::kUpToDate},
                    DecisionCase{"0.8.1", "0.9", "0.0.0", false, UpdateAction::kUpToDate},
                    DecisionCase{"0.8.10", "", "0.0.0", false,
                                 UpdateAction::kOffer},  // numeric, not text
                    DecisionCase{"0.9.0", "0.8.2", "0.0.0", false, UpdateAction::kOffer},
                    DecisionCase{"0.9.0", "", "0.9.0", false, UpdateAction::kNothing},
                    DecisionCase{"0.9.0", "", "0.9.0", true, UpdateAction::kOffer},
                    DecisionCase{"0.9.0", "", "0.8.9", false, UpdateAction::kOffer},
                    DecisionCase{"0.9.0", "0.8.3", "0.0.0", false, UpdateAction::kForced},
                    DecisionCase{"0.9.0", "0.8.3", "0.9.0", true, UpdateAction::kForced},
                    DecisionCase{"0.9.0", "0.8.3", "0.9.0", false, UpdateAction::kNothing},
                    // Not a version Qt can hold: treated as no version at all.
                    DecisionCase{"99999999999.1", "", "0.0.0", true, UpdateAction::kUpToDate},
                    DecisionCase{"garbage", "", "0.0.0", true, UpdateAction::kUpToDate}));

// Protocol "2" wins over "1", and within it the linux entry is read, not the win one.
TEST(ManifestTest, ReadsTheLastProtocolAndThisPlatform) {
    const QByteArray body = R"({"protocol":{
        "1":{"platform":{"linux":{"version":"5.0","min_required_version":"5.0","url":"old"}}},
        "2":{"platform":{"win":{"version":"9.9","url":"https://x/win.exe"},
                         "linux":{"version":"0.9.1","min_required_version":"0.8.0",
                                  "url":"https://x/orvo.deb","sha256":"ab"}}}}})";
    const UpdateManifest m = ParseUpdateManifest(body);
    EXPECT_EQ(m.latest, V("0.9.1"));
    EXPECT_EQ(m.min_required, V("0.8.0"));
    EXPECT_EQ(m.url_text, "https://x/orvo.deb");
    EXPECT_EQ(m.sha256_text, "ab");

    // An array for protocol, an empty protocol object, no linux entry, text that is not JSON and
    // an empty body each leave latest null and the URL empty.
    for (const QByteArray& bad :
         {QByteArray(R"({"protocol":[1,2]})"), QByteArray(R"({"protocol":{}})"),
          QByteArray("{\"protocol\":{\"1\":{\"platform\":{\"win\":{\"version\":\"9\"}}}}}"),
          QByteArray("not json"), QByteArray()}) {
        const UpdateManifest e = ParseUpdateManifest(bad);
        EXPECT_TRUE(e.latest.isNull()) << bad.constData();
        EXPECT_TRUE(e.url_text.isEmpty()) << bad.constData();
    }
}

// Only the last path segment becomes the name, and the query is dropped.
TEST(ManifestTest, InstallerFileNamesThatCouldLeaveTheFolderAreRefused) {
    EXPECT_EQ(InstallerFileName(QUrl("https://h/d/orvo_0.9_amd64.deb")), "orvo_0.9_amd64.deb");
    EXPECT_EQ(InstallerFileName(QUrl("https://h/d/setup.sh?x=1")), "setup.sh");
    // Refused are dot names, an empty last segment, encodings that decode to dots, a slash, a
    // backslash or a NUL, and hidden names starting with a dot.
    for (const char* url :
         {"https://h/d/..", "https://h/d/.", "https://h/d/", "https://h/", "https://h/d/%2E%2E",
          "https://h/d/..%2Fetc%2Fpasswd", "https://h/d/a%2Fb", "https://h/d/a%5Cb",
          "https://h/d/.bashrc", "https://h/d/a%00b"}) {
        EXPECT_TRUE(InstallerFileName(QUrl(url)).isEmpty()) << url;
    }
}

// ---------------------------------------------------------------------------
// Whole checks over HTTP.

struct Recorder {
    QList<QUpdater::Prompt> prompts;
    QList<int> answers;  // given in order; 0 once they run out
    std::optional<bool> finished;

    // Replaces the dialogs: each prompt is recorded and answered with the next queued number, or 0
    // once the queue is empty, which the tests use as closing the dialog without a choice;
    // finished keeps the signal's argument.
    void Attach(QUpdater& u) {
        u.setPrompt([this](const QUpdater::Prompt& p) {
            prompts.append(p);
            return answers.isEmpty() ? 0 : answers.takeFirst();
        });
        QObject::connect(&u, &QUpdater::finished, &u, [this](bool close) { finished = close; });
    }
    // Spins the event loop until finished arrives or ms pass; callers reset finished between
    // checks so an old value does not end the wait at once.
    bool Wait(int ms = 10000) {
        return QTest::qWaitFor([this] { return finished.has_value(); }, ms);
    }
    // One text per prompt, the heading if there is one, otherwise the title, so whole prompt
    // sequences compare as plain lists.
    QStringList Texts() const {
        QStringList out;
        for (const auto& p : prompts)
            out << (p.heading.isEmpty() ? p.title : p.heading);
        return out;
    }
};

// A manifest with a single protocol "1" holding only a linux entry; the sha256 key is left out
// when empty, e.g. Manifest("0.9.0", "", "u") gives
// {"protocol":{"1":{"platform":{"linux":{"version":"0.9.0","min_required_version":"","url":"u"}}}}}.
QByteArray Manifest(const QString& latest, const QString& min_required, const QString& url,
                    const QString& sha256 = QString()) {
    QString entry = QStringLiteral(R"("version":"%1","min_required_version":"%2","url":"%3")")
                        .arg(latest, min_required, url);
    if (!sha256.isEmpty())
        entry += QStringLiteral(R"(,"sha256":"%1")").arg(sha256);
    return QStringLiteral(R"({"protocol":{"1":{"platform":{"linux":{%1}}}}})").arg(entry).toUtf8();
}

HttpRoute Json(const QByteArray& body, int status = 200) {
    HttpRoute r;
    r.status = status;
    r.body = body;
    return r;
}

class UpdaterTest : public testing::Test {
protected:
    // Each test starts with no skipped version and an empty temporary root, so leftovers from an
    // earlier test cannot pass or fail the TempEntries checks.
    void SetUp() override {
        ASSERT_TRUE(server.started());
        Settings().remove("SkippedVersion");
        QDir(orvo_test::UpdateTempRoot()).removeRecursively();
        QDir().mkpath(orvo_test::UpdateTempRoot());
    }
    // Installed is always 0.8.2; the shortened timeouts let the trickle and silent cases end
    // within the 15 second wait.
    std::unique_ptr<QUpdater> Make(bool quiet = false) {
        auto u = std::make_unique<QUpdater>(server.Url("/webcam.json"), "0.8.2", quiet);
        u->setTimeouts(1500, 3000);
        rec.Attach(*u);
        return u;
    }
    // Hidden entries count too, so a dot-file left behind still makes the folder non-empty.
    QStringList TempEntries() const {
        return QDir(orvo_test::UpdateTempRoot())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    HttpFixture server;
    Recorder rec;
};

TEST_F(UpdaterTest, UpToDateIsToldOnlyWhenAsked) {
    server.SetRoute("/webcam.json", Json(Manifest("0.8.2", "0.8.0", "https://h/a.deb")));
    auto u = Make();
    u->CheckUpdate(false);
    // Both checks end with finished(false); only the one the user asked for shows a dialog.
    ASSERT_TRUE(rec.Wait());
    EXPECT_EQ(rec.finished, false);
    EXPECT_TRUE(rec.prompts.isEmpty());

    rec.finished.reset();
    u->CheckUpdate(true);
    ASSERT_TRUE(rec.Wait());
    EXPECT_EQ(rec.finished, false);
    ASSERT_EQ(rec.prompts.size(), 1);
    EXPECT_EQ(rec.prompts[0].title, "Orvo Wireless Webcam (Beta)");
    EXPECT_EQ(rec.prompts[0].heading, "You’re up-to-date!");
    EXPECT_EQ(rec.prompts[0].text,
              "Orvo Wireless Webcam (Beta) 0.8.2 is currently the latest version available.");
    EXPECT_EQ(rec.prompts[0].buttons, QStringList{"OK"});
}

TEST_F(UpdaterTest, SkipThenRemindLater) {
    server.SetRoute("/webcam.json", Json(Manifest("0.9.0", "0.8.0", "https://h/a.deb")));
    auto u = Make();
    rec.answers = {2};  // Skip This Version
    u->CheckUpdate(false);
    ASSERT_TRUE(rec.Wait());
    ASSERT_EQ(rec.prompts.size(), 1);
    EXPECT_EQ(rec.prompts[0].text,
              "Orvo Wireless Webcam (Beta) 0.9.0 is now available - you have 0.8.2. Would you "
              "like to download it now?");
    EXPECT_EQ(rec.prompts[0].buttons,
              (QStringList{"Install Update", "Skip This Version", "Remind Me Later"}));
    EXPECT_EQ(rec.finished, false);
    EXPECT_EQ(Settings().value("SkippedVersion").toString(), "0.9.0");

    // A timer check of the skipped version shows nothing...
    rec.finished.reset();
    u->CheckUpdate(false);
    ASSERT_TRUE(rec.Wait());
    // Still one prompt: the timer check showed nothing new.
    EXPECT_EQ(rec.prompts.size(), 1);

    // ...one the user asked for offers it; "Remind Me Later" clears the skip.
    rec.finished.reset();
    rec.answers = {4};
    u->CheckUpdate(true);
    ASSERT_TRUE(rec.Wait());
    EXPECT_EQ(rec.prompts.size(), 2);
    // The skip is overwritten with 0.0.0, which no manifest version will match, so the next timer
    // check offers 0.9.0 again.
    EXPECT_EQ(Settings().value("SkippedVersion").toString(), "0.0.0");

    rec.finished.reset();
    u->CheckUpdate(false);
    ASSERT_TRUE(rec.Wait());
    EXPECT_EQ(rec.prompts.size(), 3);  // offered again
    // Four checks, four manifest requests: a skipped version still fetches the manifest.
    EXPECT_EQ(server.Requests().size(), 4);
}

TEST_F(UpdaterTest, RefusedForcedUpdateClosesTheProgram) {
    // Minimum equal to latest and above 0.8.2, so the update is forced.
    server.SetRoute("/webcam.json", Json(Manifest("0.9.0", "0.9.0", "https://h/a.deb")));
    auto u = Make();
    rec.answers = {0};  // closed without OK
    u->CheckUpdate(false);
    ASSERT_TRUE(rec.Wait());
    EXPECT_EQ(rec.finished, true);
    // Declining the forced update brings an error prompt and finished(true).
    ASSERT_EQ(rec.prompts.size(), 2);
    EXPECT_EQ(rec.prompts[0].text,
              "A new update of Orvo Wireless Webcam (Beta) is available. Please press OK to "
              "download and install it.");
    EXPECT_EQ(rec.prompts[1].title, "Error!");
    EXPECT_EQ(rec.prompts[1].text, "Please update upp before using");
}

struct ManifestFailure {
    const char* name;
    HttpRoute route;
    bool interactive;
    bool quiet;
    // The expected prompt texts, as Texts gives them.
    QStringList prompts;
};

void PrintTo(const ManifestFailure& c, std::ostream* out) {
    *out << c.name;
}

// An unterminated JSON start repeated to about 50 MB; the check is expected to give up with a
// Network Error rather than read it all.
HttpRoute Huge() {
    HttpRoute r = Json("{\"protocol\":{\"1\":");
    r.repeat = 50 * 1024 * 1024 / 16;  // a 50 MB manifest
    return r;
}

// A valid manifest sent at a crawl; the expected Network Error shows a slow body ends the check,
// not only silence.
HttpRoute Trickle() {
    HttpRoute r = Json(Manifest("0.9.0", "", "https://h/a.deb"));
    r.trickle_bps = 4;
    return r;
}

HttpRoute Silent() {
    HttpRoute r;
    r.never = true;
    return r;
}

class ManifestFailureTest : public UpdaterTest,
                            public testing::WithParamInterface<ManifestFailure> {};

// Every failure must end with finished(false), exactly the listed prompts, no leftover temporary
// files and the updater idle.
TEST_P(ManifestFailureTest, EndsWithoutAnUpdate) {
    const ManifestFailure& c = GetParam();
    server.SetRoute("/webcam.json", c.route);
    auto u = Make(c.quiet);
    u->CheckUpdate(c.interactive);
    ASSERT_TRUE(rec.Wait(15000));
    EXPECT_EQ(rec.finished, false);
    EXPECT_EQ(rec.Texts(), c.prompts);
    EXPECT_TRUE(TempEntries().isEmpty());
    EXPECT_FALSE(u->isBusy());
}

const QStringList kNetworkError{"Network Error"};
const QStringList kUpToDate{"You’re up-to-date!"};

// A server error is reported only when the user asked and quiet is off; broken or wrongly shaped
// JSON reads as no version and is reported as up to date; size, slowness and silence all become
// network errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestFailureTest,
    testing::Values(ManifestFailure{"status500", Json("oops", 500), true, false, kNetworkError},
                    ManifestFailure{"status500_quiet", Json("oops", 500), true, true, {}},
                    ManifestFailure{"status500_timer", Json("oops", 500), false, false, {}},
                    ManifestFailure{"broken_json", Json("{\"protocol\":{\"1\""), true, false,
                                    kUpToDate},
                    ManifestFailure{"protocol_not_object", Json("{\"protocol\":\"2\"}"), true,
                                    false, kUpToDate},
                    ManifestFailure{"fifty_megabytes", Huge(), true, false, kNetworkError},
                    ManifestFailure{"trickle", Trickle(), true, false, kNetworkError},
                    ManifestFailure{"silent", Silent(), true, false, kNetworkError}),
    [](const testing::TestParamInfo<ManifestFailure>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Downloading and starting the installer.

class InstallTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        // The marker sits in the server's folder, outside the temporary root, so finding it proves
        // the installer really ran.
        marker = QString::fromStdString(server.dir().File("installer-ran"));
        // A self-contained installer script that leaves a mark when it runs.
        script = QStringLiteral("#!/bin/sh\necho ran > '%1'\n").arg(marker).toUtf8();
        // About 400 KB served in 32 KB chunks with 20 ms pauses makes 13 chunks, giving the bar
        // several values between 0 and 100.
        script.append(QByteArray(400000, '#'));  // big enough for several progress steps
        script.append('\n');
        HttpRoute r;
        r.body = script;
        r.content_type = "application/octet-stream";
        r.chunk = 32768;
        r.chunk_pause_s = 0.02;
        server.SetRoute("/files/orvo-webcam-0.9.0.sh", r);
    }
    // Lowercase hex, the form the manifest's sha256 field carries here.
    QString Sha(const QByteArray& data) const {
        return QString::fromLatin1(
            QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    }
    QString FileUrl() const { return server.Url("/files/orvo-webcam-0.9.0.sh").toString(); }

    QString marker;
    QByteArray script;
};

TEST_F(InstallTest, DownloadsWithProgressThenStartsTheCheckedInstaller) {
    server.SetRoute("/webcam.json", Json(Manifest("0.9.0", "0.8.0", FileUrl(), Sha(script))));
    auto u = Make();
    rec.answers = {1};  // Install Update
    QList<int> bar_values;
    // Samples the bar every 5 ms and keeps only changes, so a bar that jumps straight from 0 to
    // 100 leaves no value in between.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWaitingDialog* w = u->progressWindow()) {
            if (bar_values.isEmpty() || bar_values.last() != w->progressBar()->value())
                bar_values.append(w->progressBar()->value());
        }
    });
    watch.start(5);
    u->CheckUpdate(false);
    // "Ready to Install" means download and checksum are done; the installer has not started yet,
    // as the marker and finished checks below show.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return u->progressWindow() && u->progressWindow()->text() == "Ready to Install"; },
        15000));
    watch.stop();
    QWaitingDialog* window = u->progressWindow();
    EXPECT_EQ(window->windowTitle(), "Updating Orvo Wireless Webcam");
    EXPECT_EQ(window->button()->text(), "Install");
    EXPECT_EQ(window->progressBar()->value(), 100);
    // The bar really moved through the download.
    EXPECT_TRUE(std::any_of(bar_values.begin(), bar_values.end(), [](int v) {
        return v > 0 && v < 100;
    })) << bar_values.size();
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_FALSE(rec.finished.has_value());
    // The file sits in a folder of its own under the temporary location.
    EXPECT_TRUE(u->destination().startsWith(orvo_test::UpdateTempRoot() + "/orvo-update-"));
    EXPECT_TRUE(u->destination().endsWith("/orvo-webcam-0.9.0.sh"));

    // Only this click starts the installer and ends the update with true.
    QTest::mouseClick(window->button(), Qt::LeftButton);
    ASSERT_TRUE(rec.Wait());
    EXPECT_EQ(rec.finished, true);
    EXPECT_EQ(u->progressWindow(), nullptr);
    // The installer runs on its own, so its marker may appear a little later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 10000));
}

struct BadDownload {
    const char* name;
    const char* path;  // manifest url path on the server
    bool wrong_sha;
    const char* route;  // which route serves the path: "script", "truncated", "none"
};

void PrintTo(const BadDownload& c, std::ostream* out) {
    *out << c.name;
}

class BadDownloadTest : public InstallTest, public testing::WithParamInterface<BadDownload> {};

TEST_P(BadDownloadTest, NeverStartsAnythingNorWritesOutsideTheTemporaryFolder) {
    const BadDownload& c = GetParam();
    // Only "truncated" needs a route added here: "script" uses the one SetUp made, and "none"
    // leaves the path unserved; the route is keyed on the path without its query.
    if (QLatin1String(c.route) == QLatin1String("truncated")) {
        HttpRoute r;
        r.body = script;
        r.truncate_at = script.size() / 2;
        server.SetRoute(QString::fromLatin1(c.path).section('?', 0, 0), r);
    }
    const QString url = server.Url(QString::fromLatin1(c.path)).toString();
    const QByteArray manifest =
        Manifest("0.9.0", "0.8.0", url, c.wrong_sha ? Sha("something else") : Sha(script));
    server.SetRoute("/webcam.json", Json(manifest));
    auto u = Make();
    rec.answers = {1};
    u->CheckUpdate(true);
    ASSERT_TRUE(rec.Wait(15000));
    EXPECT_EQ(rec.finished, false);
    EXPECT_EQ(u->progressWindow(), nullptr);
    // Gives a wrongly started installer time to leave its marker before the checks.
    QTest::qWait(200);
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_TRUE(TempEntries().isEmpty()) << TempEntries().join(',').toStdString();
    // The encoded path ..%2F..%2Fpasswd, resolved from the orvo-update- folder inside the
    // temporary root, would end at the root's parent, UpdateTempRoot()/../passwd.
    EXPECT_FALSE(QFile::exists(orvo_test::UpdateTempRoot() + "/../passwd"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDownloadTest,
    testing::Values(BadDownload{"checksum_mismatch", "/files/orvo-webcam-0.9.0.sh", true, "script"},
                    BadDownload{"stops_half_way", "/files/half.sh", false, "truncated"},
                    BadDownload{"dot_dot", "/files/..", false, "none"},
                    BadDownload{"encoded_slash", "/files/..%2F..%2Fpasswd", false, "none"},
                    BadDownload{"not_found", "/files/missing.sh", false, "none"}),
    [](const testing::TestParamInfo<BadDownload>& info) { return info.param.name; });

TEST_F(InstallTest, CancelDuringDownload) {
    HttpRoute slow;
    slow.body = script;
    slow.chunk = 4096;
    slow.chunk_pause_s = 0.2;
    server.SetRoute("/files/slow.sh", slow);
    const QString url = server.Url("/files/slow.sh").toString();

    // The same cancel twice: for an offered update it just ends, for a forced one it ends the
    // program after an error prompt.
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "offered");
        // A fresh Recorder per round; the previous updater was destroyed at the end of the last
        // round.
        rec = Recorder();
        server.SetRoute("/webcam.json",
                        Json(Manifest("0.9.0", forced ? "0.9.0" : "0.8.0", url, Sha(script))));
        auto u = Make();
        rec.answers = {1};
        u->CheckUpdate(true);
        // About 400 KB in 4 KB chunks every 200 ms takes about 20 seconds, so once the bar passes
        // 0 the click lands mid-download.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return u->progressWindow() && u->progressWindow()->progressBar()->value() > 0; },
            10000));
        QTest::mouseClick(u->progressWindow()->button(), Qt::LeftButton);
        ASSERT_TRUE(rec.Wait());
        EXPECT_EQ(rec.finished, forced);
        EXPECT_EQ(rec.prompts.size(), forced ? 2 : 1);
        if (forced) {
            EXPECT_EQ(rec.prompts.last().title, "Error!");
        }
        EXPECT_TRUE(TempEntries().isEmpty()) << TempEntries().join(',').toStdString();
        EXPECT_FALSE(QFile::exists(marker));
    }
}

// The one test without the prompt seam: every 20 ms the timer looks for the real QUpdateDialog as
// the active modal widget, reads its heading and clicks OK.
TEST_F(UpdaterTest, RealDialogAnswersTheCheck) {
    server.SetRoute("/webcam.json", Json(Manifest("0.8.2", "", "https://h/a.deb")));
    QUpdater u(server.Url("/webcam.json"), "0.8.2", false);
    std::optional<bool> finished;
    QObject::connect(&u, &QUpdater::finished, &u, [&](bool c) { finished = c; });
    QString heading;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<QUpdateDialog*>(QApplication::activeModalWidget());
        if (!d)
            return;
        heading = d->heading();
        QTest::mouseClick(d->button("OK"), Qt::LeftButton);
    });
    poll.start(20);
    u.CheckUpdate(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.has_value(); }, 10000));
    EXPECT_EQ(heading, "You’re up-to-date!");
    EXPECT_EQ(finished, false);
}

}  // namespace

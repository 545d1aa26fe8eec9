// orvo-probe against orvo-camera-sim, both as separate programs, as a support
// engineer runs them; and the connect parameters the probe asks for.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <memory>
#include <ostream>
#include <string>

#include "tests/cameraman/qt_tsan_suppressions.h"
#include "tools/probe/connect_params.h"

namespace {

const QString kBinDir = QStringLiteral(ORVO_BIN_DIR);

// The programs' environment: under ThreadSanitizer they get the same Qt
// suppressions as this test (other sanitizers ignore TSAN_OPTIONS).
QProcessEnvironment ChildEnvironment() {
    static QTemporaryFile* suppressions = [] {
        auto* file = new QTemporaryFile();
        if (file->open()) {
            file->write(orvo_test::kQtTsanSuppressions);
            file->flush();
        }
        return file;
    }();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString options = environment.value(QStringLiteral("TSAN_OPTIONS"));
    if (!options.isEmpty())
        options += QLatin1Char(':');
    environment.insert(QStringLiteral("TSAN_OPTIONS"),
                       options + QLatin1String(orvo_test::kTsanOptions) +
                           QStringLiteral(":suppressions=") + suppressions->fileName());
    return environment;
}

// The simulator, started with --port 0; stopped with SIGTERM at the end.
class SimProcess {
public:
    explicit SimProcess(const QStringList& arguments) {
        process_.setProgram(kBinDir + QStringLiteral("/orvo-camera-sim"));
        process_.setArguments(QStringList{"--port", "0"} + arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setProcessEnvironment(ChildEnvironment());
        process_.start();
        EXPECT_TRUE(process_.waitForStarted(5000));
        while (port_ == 0 && process_.waitForReadyRead(10000)) {
            while (process_.canReadLine()) {
                const QString line = QString::fromUtf8(process_.readLine()).trimmed();
                output_ += line + QLatin1Char('\n');
                if (line.startsWith(QLatin1String("listening ")))
                    port_ = line.mid(10).toUShort();
            }
        }
        EXPECT_NE(port_, 0) << "simulator did not start listening";
    }
    ~SimProcess() {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
    }
    quint16 port() const { return port_; }
    // Everything it printed so far. Without an event loop QProcess reads the
    // pipe only inside its waits: wait until it has been quiet for a moment.
    QString Output() {
        while (process_.waitForReadyRead(300)) {
        }
        output_ += QString::fromUtf8(process_.readAll());
        return output_;
    }

private:
    QProcess process_;
    quint16 port_ = 0;
    QString output_;
};

struct ProbeRun {
    int exit_code = -1;
    QStringList lines;          // raw JSON lines
    QList<QJsonObject> events;  // parsed
    QStringList Names() const {
        QStringList names;
        for (const QJsonObject& e : events)
            names.append(e.value("event").toString());
        return names;
    }
};

ProbeRun RunProbe(const QStringList& arguments, int timeout_ms = 20000) {
    QProcess process;
    process.setProgram(kBinDir + QStringLiteral("/orvo-probe"));
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setProcessEnvironment(ChildEnvironment());
    process.start();
    ProbeRun run;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "orvo-probe did not finish";
        return run;
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (line.isEmpty())
            continue;
        run.lines.append(QString::fromUtf8(line));
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        run.events.append(document.object());
    }
    return run;
}

QStringList Keys(const QString& line) {
    QStringList keys;
    static const QRegularExpression key(QStringLiteral("\"(\\w+)\":"));
    for (auto it = key.globalMatch(line); it.hasNext();)
        keys.append(it.next().captured(1));
    return keys;
}

struct ProbeKindCase {
    int kind;
    const char* serial;
    int camera_type;
    const char* stop_command;
};

void PrintTo(const ProbeKindCase& c, std::ostream* out) {
    *out << "kind " << c.kind;
}

class ProbeKindTest : public testing::TestWithParam<ProbeKindCase> {};

TEST_P(ProbeKindTest, PrintsTheWholeSequenceAndStopsTheSessionOnExit) {
    const ProbeKindCase& c = GetParam();
    SimProcess sim({"--kind", QString::number(c.kind), "--mvtp-port", "9300", "--sync-port", "9301",
                    "--sync-timescale", "960000"});
    const ProbeRun run = RunProbe({"--host", "127.0.0.1", "--port", QString::number(sim.port()),
                                   "--kind", QString::number(c.kind), "--resolution", "720p",
                                   "--hevc", "--start-session", "--stop-after", "1.5"});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.Names(), QStringList({"authorized", "connected", "web_session_started",
                                        "web_session_stopped"}));
    EXPECT_EQ(run.lines[0], QStringLiteral(R"({"event":"authorized","code":0,"message":""})"));
    EXPECT_EQ(run.lines[1], QStringLiteral(R"({"event":"connected"})"));
    EXPECT_EQ(Keys(run.lines[2]),
              QStringList({"event", "prot_ver", "start_timestamp", "sync_port", "sync_session_id",
                           "streaming_interface", "firmware", "serial", "camera_type", "enc_type",
                           "features", "mvtp_port"}));
    const QJsonObject started = run.events[2];
    EXPECT_EQ(started.value("serial").toString(), QLatin1String(c.serial));
    EXPECT_EQ(started.value("camera_type").toInt(), c.camera_type);
    EXPECT_EQ(started.value("sync_port").toInt(), 9301);
    EXPECT_EQ(started.value("mvtp_port").toInt(), 9300);
    EXPECT_EQ(started.value("start_timestamp").toInteger(), 960000);
    EXPECT_EQ(started.value("enc_type").toInt(), 2);

    const QString output = sim.Output();
    // 720p in H.265: 0.6 x 4000 kbit/s both ways.
    EXPECT_TRUE(output.contains(
        QStringLiteral(R"("video_width":1280,"video_height":720,"video_bitrate_max_kbps":2400,)"
                       R"("video_bitrate_min_kbps":2400,"audio_bitrate_kbps":128)")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("{\"command\":\"%1\"}").arg(c.stop_command)))
        << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProbeKindTest,
                         testing::Values(ProbeKindCase{0, "SN001000042", 0, "stop_web_session"},
                                         ProbeKindCase{1, "didevive", 4, "stop_web_session"},
                                         ProbeKindCase{2, "broadcaster", 6,
                                                       "stop_composite_session"}),
                         [](const testing::TestParamInfo<ProbeKindCase>& info) {
                             return "kind" + std::to_string(info.param.kind);
                         });

TEST(ProbeTest, SurvivesGarbageAndADroppedConnection) {
    SimProcess sim({"--garbage-after", "0.3", "--drop-after", "1", "--drop-count", "1"});
    const ProbeRun run = RunProbe({"--host", "127.0.0.1", "--port", QString::number(sim.port()),
                                   "--start-session", "--stop-after", "4.5"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.Names(), QStringList({"authorized", "connected", "web_session_started", "error",
                                        "reconnecting", "authorized", "connected",
                                        "web_session_started", "web_session_stopped"}));
}

TEST(ProbeTest, WrongPasswordIsReportedAndNotRetried) {
    SimProcess sim({"--password", "secret"});
    const ProbeRun run = RunProbe({"--host", "127.0.0.1", "--port", QString::number(sim.port()),
                                   "--password", "guess", "--stop-after", "3"});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.Names(), QStringList({"authorized", "error", "disconnected"}));
    EXPECT_EQ(run.events[0].value("code").toInt(), 2);
    EXPECT_EQ(run.events[0].value("message").toString(), QStringLiteral("Unauthorized"));
    EXPECT_EQ(sim.Output().count(QStringLiteral("\nopen ")), 1);
}

TEST(ProbeTest, BadArgumentsExitWithTwo) {
    const QStringList cases[] = {
        {},
        {"--host", "127.0.0.1"},
        {"--port", "5000"},
        {"--host", "127.0.0.1", "--port", "0"},
        {"--host", "127.0.0.1", "--port", "70000"},
        {"--host", "127.0.0.1", "--port", "5000", "--kind", "3"},
        {"--host", "127.0.0.1", "--port", "5000", "--resolution", "4k"},
        {"--host", "127.0.0.1", "--port", "5000", "--stop-after", "-1"},
        {"--host", "127.0.0.1", "--port", "5000", "--stop-after"},
        {"--host", "127.0.0.1", "--port", "5000", "--hevc=1"},
        {"--host", "127.0.0.1", "--port", "5000", "--bogus"},
    };
    for (const QStringList& arguments : cases) {
        const ProbeRun run = RunProbe(arguments, 5000);
        EXPECT_EQ(run.exit_code, 2) << arguments.join(' ').toStdString();
        EXPECT_TRUE(run.lines.isEmpty()) << arguments.join(' ').toStdString();
    }
}

TEST(ConnectParamsTest, FollowsTheResolutionTable) {
    const struct {
        const char* name;
        bool hevc;
        uint32_t width, height, max_kbps, min_kbps;
    } cases[] = {
        {"360p", false, 640, 360, 1500, 800},    {"360p", true, 640, 360, 480, 480},
        {"480p", false, 848, 480, 2000, 2000},   {"540p", true, 960, 540, 1200, 1200},
        {"720p", false, 1280, 720, 4000, 4000},  {"720p", true, 1280, 720, 2400, 2400},
        {"1080p", true, 1920, 1080, 3600, 3600}, {"2160p", false, 3840, 2160, 14000, 14000}};
    for (const auto& c : cases) {
        const std::optional<int> resolution = probe::ResolutionFromName(QLatin1String(c.name));
        ASSERT_TRUE(resolution.has_value()) << c.name;
        const probe::ConnectParams p = probe::ConnectParamsFor(*resolution, c.hevc);
        EXPECT_EQ(p.video_width, c.width) << c.name;
        EXPECT_EQ(p.video_height, c.height) << c.name;
        EXPECT_EQ(p.video_bitrate_max_kbps, c.max_kbps) << c.name << c.hevc;
        EXPECT_EQ(p.video_bitrate_min_kbps, c.min_kbps) << c.name << c.hevc;
        EXPECT_EQ(p.enc_type, c.hevc ? 2 : 1);
        EXPECT_EQ(p.audio_bitrate_kbps, 128u);
        EXPECT_EQ(p.frame_rate, (cameraman::SVideoFrameRate{30000, 1001}));
    }
    EXPECT_FALSE(probe::ResolutionFromName(QStringLiteral("4k")).has_value());
    // Outside the table: 720p.
    EXPECT_EQ(probe::ConnectParamsFor(7, false).video_width, 1280u);
    EXPECT_EQ(probe::ConnectParamsFor(-1, false).video_bitrate_max_kbps, 4000u);
}

}  // namespace

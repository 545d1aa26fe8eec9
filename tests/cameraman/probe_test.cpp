// orvo-probe against orvo-camera-sim, both as separate programs, as a support
// engineer runs them; and the connect parameters the probe asks for.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtEndian>

#include <zlib.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/qt_tsan_suppressions.h"
#include "tools/camera-sim/mvtp/frame_source.h"
#include "tools/probe/connect_params.h"

namespace {

// The directory holding orvo-probe and orvo-camera-sim, taken from the ORVO_BIN_DIR compile
// definition.
const QString kBinDir = QStringLiteral(ORVO_BIN_DIR);

// The programs' environment: under ThreadSanitizer they get the same Qt
// suppressions as this test (other sanitizers ignore TSAN_OPTIONS).
QProcessEnvironment ChildEnvironment() {
    // Written once per test program and never deleted, so its file stays on disk for every child
    // started later, all of which read the same path.
    static QTemporaryFile* suppressions = [] {
        auto* file = new QTemporaryFile();
        if (file->open()) {
            file->write(orvo_test::kQtTsanSuppressions);
            // Flushed so the suppressions are in the file before a child opens it; the file itself
            // stays open.
            file->flush();
        }
        return file;
    }();
    // Starts from this process's environment, so the children inherit everything else unchanged.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // TSAN_OPTIONS entries are separated by ':', so options already set by the caller are kept and
    // ours are appended after them.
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
    // Blocks, reading stdout line by line, until the "listening PORT" line appears. Reading also
    // stops when no data has arrived for 10 s or the process has ended. Every line read is kept in
    // output_, so PrintedPort can find the lines printed before "listening". stderr goes straight
    // to the test's own stderr.
    explicit SimProcess(const QStringList& arguments, bool expect_listening = true) {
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
                // "listening " is 10 characters long, so the rest of the line is the port. Text
                // that does not parse gives 0, which keeps the loop reading.
                if (line.startsWith(QLatin1String("listening ")))
                    port_ = line.mid(10).toUShort();
            }
        }
        // Callers that expect the program to reject its options pass false, so a missing port is
        // not reported as a failure.
        if (expect_listening) {
            EXPECT_NE(port_, 0) << "simulator did not start listening";
        }
    }
    // Sends SIGTERM first and falls back to SIGKILL if the program is still running after 5 s.
    ~SimProcess() {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
    }
    quint16 port() const { return port_; }
    // The port of a "NAME PORT" line printed before "listening"; 0 if none.
    quint16 PrintedPort(const QString& name) const {
        // Searches only what has been read so far. The trailing space in the prefix keeps "mvtp"
        // from matching a line such as "mvtp-stats ...". For example, "sync 40123" with name
        // "sync" gives 40123.
        for (const QString& line : output_.split(QLatin1Char('\n'))) {
            if (line.startsWith(name + QLatin1Char(' ')))
                return line.mid(name.size() + 1).toUShort();
        }
        return 0;
    }
    // Ends the program with SIGTERM and returns everything it printed.
    QString Stop() {
        process_.terminate();
        // Output written just before exit is still in the pipe; readAll after the wait collects
        // it, for example the mvtp-stats line.
        EXPECT_TRUE(process_.waitForFinished(5000));
        output_ += QString::fromUtf8(process_.readAll());
        return output_;
    }
    // Whether the program ended by itself with `code` within `timeout_ms`.
    bool ExitsWith(int code, int timeout_ms = 5000) {
        // An early exit may already have been seen by the reads above.
        return (process_.state() == QProcess::NotRunning || process_.waitForFinished(timeout_ms)) &&
               process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == code;
    }
    // Everything it printed so far. Without an event loop QProcess reads the
    // pipe only inside its waits: wait until it has been quiet for a moment.
    QString Output() {
        // The loop ends after 300 ms with no new data, so output that arrives in bursts is
        // gathered before returning.
        while (process_.waitForReadyRead(300)) {
        }
        output_ += QString::fromUtf8(process_.readAll());
        return output_;
    }

private:
    QProcess process_;
    // Stays 0 until a "listening" line with a valid port is read.
    quint16 port_ = 0;
    // Every stdout line read so far, each ending in '\n'.
    QString output_;
};

// `lines` and `events` grow together, one entry per non-empty stdout line, so the same index
// refers to the same event in both.
struct ProbeRun {
    // -1 means the probe timed out or did not exit normally, so it can never equal an expected
    // exit code.
    int exit_code = -1;
    QStringList lines;          // raw JSON lines
    QList<QJsonObject> events;  // parsed
    // The "event" field of each event, in output order; an event without one gives an empty
    // string.
    QStringList Names() const {
        QStringList names;
        for (const QJsonObject& e : events)
            names.append(e.value("event").toString());
        return names;
    }
};

// Waits for the probe to finish and only then reads its stdout. The timeout is kept long because
// the media tests run the probe for several seconds.
ProbeRun RunProbe(const QStringList& arguments, int timeout_ms = 20000) {
    QProcess process;
    process.setProgram(kBinDir + QStringLiteral("/orvo-probe"));
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setProcessEnvironment(ChildEnvironment());
    process.start();
    ProbeRun run;
    // On timeout the probe is killed and reaped, so no process outlives the test, and the result
    // is left empty with exit code -1.
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "orvo-probe did not finish";
        return run;
    }
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Splitting on '\n' leaves an empty piece after the last newline; it is skipped. A line that
    // is not valid JSON records a failure but still appends an empty object, which keeps the
    // indexes of the two lists aligned.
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

// Returns the keys in the order they appear in the raw text. A parsed QJsonObject iterates its
// keys sorted, so the order can only be checked on the text. Any quoted word followed by a colon
// counts, so `{"event":"connected"}` gives just "event".
QStringList Keys(const QString& line) {
    QStringList keys;
    static const QRegularExpression key(QStringLiteral("\"(\\w+)\":"));
    for (auto it = key.globalMatch(line); it.hasNext();)
        keys.append(it.next().captured(1));
    return keys;
}

// The kind passed to both programs, the serial and camera_type expected in web_session_started,
// and the stop command the simulator must receive.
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
    // --no-media: the fixed ports are only reported, so parallel runs can share them.
    SimProcess sim({"--kind", QString::number(c.kind), "--no-media", "--mvtp-port", "9300",
                    "--sync-port", "9301", "--sync-timescale", "960000"});
    // The probe asks for a 720p H.265 session and exits after 1.5 s. On exit it must stop the
    // session.
    const ProbeRun run = RunProbe({"--host", "127.0.0.1", "--port", QString::number(sim.port()),
                                   "--kind", QString::number(c.kind), "--resolution", "720p",
                                   "--hevc", "--start-session", "--stop-after", "1.5"});
    EXPECT_EQ(run.exit_code, 0);
    // ASSERT rather than EXPECT, because the checks below index the first three lines and events.
    ASSERT_EQ(run.Names(), QStringList({"authorized", "connected", "web_session_started",
                                        "web_session_stopped"}));
    // Compared as exact text, so field order and formatting are checked too.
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
    // Matches the value given to the simulator as --sync-timescale.
    EXPECT_EQ(started.value("start_timestamp").toInteger(), 960000);
    // With --hevc the encoding type is 2; without it, it is 1 (see ConnectParamsTest).
    EXPECT_EQ(started.value("enc_type").toInt(), 2);

    const QString output = sim.Output();
    // 720p in H.265: 0.6 x 4000 kbit/s both ways.
    EXPECT_TRUE(output.contains(
        QStringLiteral(R"("video_width":1280,"video_height":720,"video_bitrate_max_kbps":2400,)"
                       R"("video_bitrate_min_kbps":2400,"audio_bitrate_kbps":128)")))
        << output.toStdString();
    // The simulator logs each command it receives, so this shows which stop command the probe
    // sent; kind 2 uses stop_composite_session.
    EXPECT_TRUE(output.contains(QStringLiteral("{\"command\":\"%1\"}").arg(c.stop_command)))
        << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProbeKindTest,
                         testing::Values(ProbeKindCase{0, "SN001000042", 0, "stop_web_session"},
                                         ProbeKindCase{1, "didevive", 4, "stop_web_session"},
                                         ProbeKindCase{2, "broadcaster", 6,
                                                       "stop_composite_session"}),
                         [](const testing::TestParamInfo<ProbeKindCase>& info) {
                             // Test names become kind0, kind1 and kind2.
                             return "kind" + std::to_string(info.param.kind);
                         });

TEST(ProbeTest, SurvivesGarbageAndADroppedConnection) {
    SimProcess sim(
        {"--no-media", "--garbage-after", "0.3", "--drop-after", "1", "--drop-count", "1"});
    const ProbeRun run = RunProbe({"--host", "127.0.0.1", "--port", QString::number(sim.port()),
                                   "--start-session", "--stop-after", "4.5"});
    EXPECT_EQ(run.exit_code, 0);
    // The single error, followed by "reconnecting" and a second full authorize, connect and
    // session start, shows the probe resumes the session. With --drop-count 1, the second
    // connection lasts until the stop.
    EXPECT_EQ(run.Names(), QStringList({"authorized", "connected", "web_session_started", "error",
                                        "reconnecting", "authorized", "connected",
                                        "web_session_started", "web_session_stopped"}));
}

TEST(ProbeTest, WrongPasswordIsReportedAndNotRetried) {
    SimProcess sim({"--no-media", "--password", "secret"});
    const ProbeRun run = RunProbe({"--host", "127.0.0.1", "--port", QString::number(sim.port()),
                                   "--password", "guess", "--stop-after", "3"});
    EXPECT_EQ(run.exit_code, 0);
    // A wrong password still produces an "authorized" event, carrying the failure, and then ends
    // without a second attempt.
    ASSERT_EQ(run.Names(), QStringList({"authorized", "error", "disconnected"}));
    EXPECT_EQ(run.events[0].value("code").toInt(), 2);
    EXPECT_EQ(run.events[0].value("message").toString(), QStringLiteral("Unauthorized"));
    // The leading '\n' matches "open " only at the start of a line. Exactly one match means the
    // simulator saw a single connection.
    EXPECT_EQ(sim.Output().count(QStringLiteral("\nopen ")), 1);
}

TEST(ProbeTest, BadArgumentsExitWithTwo) {
    // The cases cover a missing host or port, out-of-range or malformed values, unknown or misused
    // flags, and combinations of --receive, --sync, --local-address, --decode and --y4m other than
    // those the media tests use.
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
        {"--host", "127.0.0.1", "--port", "5000", "--start-session", "--receive"},
        {"--host", "127.0.0.1", "--port", "5000", "--sync", "--local-address", "127.0.0.1"},
        {"--host", "127.0.0.1", "--port", "5000", "--start-session", "--local-address", "nowhere"},
        {"--host", "127.0.0.1", "--port", "5000", "--start-session", "--local-address", "127.0.0.1",
         "--decode"},
        {"--host", "127.0.0.1", "--port", "5000", "--start-session", "--local-address", "127.0.0.1",
         "--receive", "--y4m", "x.y4m"},
    };
    for (const QStringList& arguments : cases) {
        // A shorter timeout than usual, since bad arguments must be rejected before any connection
        // is tried.
        const ProbeRun run = RunProbe(arguments, 5000);
        EXPECT_EQ(run.exit_code, 2) << arguments.join(' ').toStdString();
        // Rejection must come before any JSON event is printed.
        EXPECT_TRUE(run.lines.isEmpty()) << arguments.join(' ').toStdString();
    }
}

TEST(CameraSimTest, BadMediaOptionsExitWithTwo) {
    const QStringList cases[] = {
        {"--mvtp-loss", "1.5"},       {"--mvtp-dup", "x"},
        {"--mvtp-mode", "2"},         {"--video-format", "VP80"},
        {"--source", "/nonexistent"}, {"--fps", "30/0"},
        {"--sync-loss", "-0.1"},      {"--sync-delay-min", "10", "--sync-delay-max", "5"},
        {"--sync-drift-ppm", "1e9"},
    };
    for (const QStringList& arguments : cases) {
        // Passing false skips the "listening" check, because these options must stop the simulator
        // before it listens.
        SimProcess sim(arguments, false);
        EXPECT_TRUE(sim.ExitsWith(2)) << arguments.join(' ').toStdString();
        // The port stays 0, which shows the simulator never printed a "listening" line.
        EXPECT_EQ(sim.port(), 0) << arguments.join(' ').toStdString();
    }
}

// The synthetic stream's layout as the simulator's defaults make it.
constexpr uint64_t kFrameRateDen = 1001;  // video ts = index x 1001 (30000/1001 fps)
// Audio timestamps count samples, so audio ts = index x 1024.
constexpr uint64_t kAudioSamplesPerFrame = 1024;
// Every tenth video frame, counting from index 0, is a key frame.
constexpr uint32_t kKeyInterval = 10;

// Rebuilds a frame's expected bytes with the simulator's own generator and takes their zlib CRC-32
// from seed 0. The result is formatted as 8 lowercase hex digits padded with zeros, as the probe
// reports it.
QString SyntheticCrc(unsigned stream, uint64_t index, size_t size) {
    const std::vector<uint8_t> bytes = camera_sim::SyntheticFrameBytes(stream, index, size);
    return QStringLiteral("%1").arg(crc32_z(0L, bytes.data(), bytes.size()), 8, 16,
                                    QLatin1Char('0'));
}

TEST(ProbeMediaTest, LossyStreamArrivesIntactAndInOrderOnTheReportedPorts) {
    // Ports 0 let the simulator pick free ports and print them. The fixed seed makes the 5%
    // datagram loss repeat the same way on every run.
    SimProcess sim({"--mvtp-port", "0", "--sync-port", "0", "--mvtp-loss", "0.05", "--mvtp-seed",
                    "7", "--key-interval", QString::number(kKeyInterval), "--key-frame-bytes",
                    "30000", "--frame-bytes", "9000", "--audio-frame-bytes", "300"});
    const quint16 mvtp_port = sim.PrintedPort(QStringLiteral("mvtp"));
    const quint16 sync_port = sim.PrintedPort(QStringLiteral("sync"));
    ASSERT_NE(mvtp_port, 0);
    ASSERT_NE(sync_port, 0);
    // --receive needs --local-address; the probe then reports each received frame as an event.
    const ProbeRun run =
        RunProbe({"--host", "127.0.0.1", "--port", QString::number(sim.port()), "--start-session",
                  "--receive", "--local-address", "127.0.0.1", "--stop-after", "3"});
    EXPECT_EQ(run.exit_code, 0);

    // Each index stays -1 if its event never appears.
    int started = -1;
    int connect = -1;
    int stopped = -1;
    QList<QJsonObject> video;
    QList<QJsonObject> audio;
    for (int i = 0; i < run.events.size(); ++i) {
        const QString name = run.events[i].value("event").toString();
        if (name == QLatin1String("web_session_started"))
            started = i;
        else if (name == QLatin1String("mvtp_connect"))
            connect = i;
        else if (name == QLatin1String("web_session_stopped"))
            stopped = i;
        else if (name == QLatin1String("video_frame"))
            video.append(run.events[i]);
        else if (name == QLatin1String("audio_frame"))
            audio.append(run.events[i]);
        else if (name == QLatin1String("mvtp_error"))
            ADD_FAILURE() << run.lines[i].toStdString();
    }
    ASSERT_GE(started, 0);
    EXPECT_EQ(run.events[started].value("mvtp_port").toInt(), mvtp_port);
    EXPECT_EQ(run.events[started].value("sync_port").toInt(), sync_port);
    // ASSERT, because the exact-line check below indexes `lines` with `connect`.
    ASSERT_GT(connect, started);
    // The stream parameters are the simulator's defaults: H.264 at 30000/1001 fps, with 48000 Hz
    // stereo audio.
    EXPECT_EQ(run.lines[connect],
              QStringLiteral(R"({"event":"mvtp_connect","format":"H264","fps_num":30000,)"
                             R"("fps_den":1001,"sample_rate":48000,"sample_rate_den":1,)"
                             R"("channels":2})"));
    // The receiver is gone once the session has stopped: nothing follows.
    EXPECT_EQ(stopped, run.events.size() - 1);

    // About 90 video frames in 3 s; the first second can go to the handshake
    // on a loaded machine.
    ASSERT_GE(video.size(), 20);
    ASSERT_GE(audio.size(), 20);
    // For each stream: its id in the simulator's generator, and how far the timestamp moves per
    // frame.
    const struct {
        const char* name;
        const QList<QJsonObject>& frames;
        unsigned stream;
        uint64_t ts_step;
    } streams[] = {{"video", video, 0, kFrameRateDen}, {"audio", audio, 1, kAudioSamplesPerFrame}};
    for (const auto& s : streams) {
        SCOPED_TRACE(s.name);
        uint64_t skipped = 0;
        // The expected index is the frame's position plus the frames skipped so far. Video ts 3003
        // is index 3; under ThreadSanitizer, index 5 arriving at position 3 adds 2 to `skipped`.
        for (qsizetype i = 0; i < s.frames.size(); ++i) {
            const QJsonObject& f = s.frames[i];
            const uint64_t ts = static_cast<uint64_t>(f.value("ts").toInteger());
            // A timestamp that is not a whole number of steps cannot map to a frame index.
            ASSERT_EQ(ts % s.ts_step, 0u) << i;
            const uint64_t index = ts / s.ts_step;
            const uint64_t expected = static_cast<uint64_t>(i) + skipped;
#if defined(__SANITIZE_THREAD__)
            // ThreadSanitizer slows both processes several times over, so a
            // resend can miss a frame's 450 ms latency and the receiver gives
            // the frame up; what it delivers must still be intact and in order.
            ASSERT_GE(index, expected);
            skipped += index - expected;
#else
            // Every frame, in order, none left out: the losses were recovered.
            ASSERT_EQ(index, expected);
#endif
            // Every audio frame is a key frame. Video index 20 is a key frame of 30000 bytes;
            // index 21 is 9000 bytes.
            const bool key = s.stream == 1 || index % kKeyInterval == 0;
            const size_t size = s.stream == 1 ? 300 : (key ? 30000 : 9000);
            EXPECT_EQ(f.value("key").toBool(), key) << index;
            ASSERT_EQ(f.value("size").toInteger(), static_cast<qint64>(size)) << index;
            EXPECT_EQ(f.value("crc32").toString(), SyntheticCrc(s.stream, index, size)) << index;
            // All frames of one stream carry the session of its first frame.
            EXPECT_EQ(f.value("session"), s.frames[0].value("session")) << index;
        }
    }
    // The video and audio streams must come in separate sessions.
    EXPECT_NE(video[0].value("session"), audio[0].value("session"));

    // The link did lose datagrams, and the lost ones were sent again.
    const QRegularExpressionMatch link =
        QRegularExpression(QStringLiteral(R"(mvtp-stats .* dropped=(\d+) resent=(\d+))"))
            .match(sim.Stop());
    // Stop runs first, so the stats line printed at exit is in the output; `.*` skips the other
    // counters.
    ASSERT_TRUE(link.hasMatch());
    EXPECT_GT(link.captured(1).toInt(), 0);
    EXPECT_GT(link.captured(2).toInt(), 0);
}

TEST(ProbeMediaTest, ClockModelFollowsTheCameraDrift) {
    constexpr double kDriftPpm = 100.0;
    // The camera clock is made to run 100 ppm off and start 123456789 ticks ahead.
    SimProcess sim({"--mvtp-port", "0", "--sync-port", "0", "--sync-drift-ppm",
                    QString::number(kDriftPpm), "--sync-offset", "123456789"});
    // The model fits a slope once 64 samples, one per 100 ms, have passed.
    const ProbeRun run =
        RunProbe({"--host", "127.0.0.1", "--port", QString::number(sim.port()), "--start-session",
                  "--sync", "--local-address", "127.0.0.1", "--stop-after", "9"});
    EXPECT_EQ(run.exit_code, 0);

    QList<QJsonObject> models;
    int stats = 0;
    for (int i = 0; i < run.events.size(); ++i) {
        const QString name = run.events[i].value("event").toString();
        if (name == QLatin1String("sync_model")) {
            // The raw line is checked for key order. The event right after it must be sync_stats,
            // so `stats` ends up at least as large as the number of models.
            ASSERT_EQ(Keys(run.lines[i]), QStringList({"event", "n", "x0", "y0", "k", "a", "sigma2",
                                                       "resets", "base_ns"}));
            models.append(run.events[i]);
            // Each model line comes with the statistics of the same sample.
            ASSERT_LT(i + 1, run.events.size());
            EXPECT_EQ(run.events[i + 1].value("event").toString(), QLatin1String("sync_stats"));
        } else if (name == QLatin1String("sync_stats")) {
            ++stats;
            EXPECT_TRUE(run.events[i].value("text").toString().contains(
                QLatin1String("round_trip_time_msec")));
        }
    }
    // A 9 s run with one sample per 100 ms gives up to about 90 samples; at least 40 of them must
    // produce a model.
    ASSERT_GE(models.size(), 40);
    EXPECT_GE(stats, models.size());
    // The model's base time must not move during the run.
    for (const QJsonObject& m : models)
        EXPECT_EQ(m.value("base_ns"), models[0].value("base_ns"));

    // y = host - camera ticks against camera ticks: the slope is about -drift.
    const QJsonObject& last = models.last();
    // More than 64 samples means a slope has been fitted; before that, k tells nothing.
    ASSERT_GT(last.value("n").toInteger(), 64) << "no slope fitted yet";
    const double k = last.value("k").toDouble();
    // With 100 ppm of drift, k must lie between -1.5e-4 and -5e-5, that is, within half the drift
    // of -1e-4.
    EXPECT_LT(k, -0.5 * kDriftPpm * 1e-6);
    EXPECT_GT(k, -1.5 * kDriftPpm * 1e-6);
    // The camera started at the offset: host - camera is about minus it.
    EXPECT_NEAR(static_cast<double>(last.value("y0").toInteger()), -123456789.0, 2.0 * 960000.0);
}

TEST(ProbeMediaTest, DecodedPicturesAndAudioMatchWhatIsSaved) {
    // The simulator encodes at the size the web session asks for: 360p here.
    constexpr int kWidth = 640;
    constexpr int kHeight = 360;
    // Each 4:2:0 picture is 640 x 360 luma bytes plus half that again for chroma: 345600 bytes.
    constexpr qsizetype kPictureBytes = kWidth * kHeight * 3 / 2;
    // The directory and both output files are removed when `dir` goes out of scope.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString y4m_path = dir.filePath(QStringLiteral("out.y4m"));
    const QString wav_path = dir.filePath(QStringLiteral("out.wav"));
    // "--source encode" makes the simulator send really encoded video, so the probe's decoder gets
    // real input.
    SimProcess sim({"--source", "encode", "--encode-bitrate", "300", "--mvtp-frames", "20",
                    "--mvtp-port", "0", "--sync-port", "0"});
    const ProbeRun run =
        RunProbe({"--host", "127.0.0.1", "--port", QString::number(sim.port()), "--start-session",
                  "--resolution", "360p", "--receive", "--decode", "--local-address", "127.0.0.1",
                  "--y4m", y4m_path, "--wav", wav_path, "--stop-after", "3"});
    ASSERT_EQ(run.exit_code, 0);

    int video_frames = 0;
    QList<QJsonObject> pictures;
    QList<QJsonObject> blocks;
    for (const QJsonObject& e : run.events) {
        const QString name = e.value("event").toString();
        if (name == QLatin1String("video_frame"))
            ++video_frames;
        else if (name == QLatin1String("video_decoded"))
            pictures.append(e);
        else if (name == QLatin1String("audio_decoded"))
            blocks.append(e);
        // Checked on every event, so any decoder error fails the test and shows its text.
        EXPECT_NE(name, QLatin1String("decoder_error")) << e.value("text").toString().toStdString();
    }
    ASSERT_GE(pictures.size(), 15);
    // The decoder must produce one picture for each received video frame.
    EXPECT_EQ(pictures.size(), video_frames);
    QSet<QString> digests;
    for (const QJsonObject& p : pictures) {
        EXPECT_EQ(p.value("width").toInt(), kWidth);
        EXPECT_EQ(p.value("height").toInt(), kHeight);
        EXPECT_EQ(p.value("md5").toString().size(), 32);
        digests.insert(p.value("md5").toString());
    }
    // The simulator's picture moves.
    EXPECT_GT(digests.size(), 1);

    QFile y4m(y4m_path);
    ASSERT_TRUE(y4m.open(QIODevice::ReadOnly));
    const QByteArray header = y4m.readLine();
    EXPECT_TRUE(header.startsWith("YUV4MPEG2 W640 H360 ")) << header.toStdString();
    // In a Y4M file each picture follows a 6-byte "FRAME\n" line, so 20 pictures would make the
    // file header + 20 x 345606 bytes.
    EXPECT_EQ(y4m.size(), header.size() + pictures.size() * (qsizetype{6} + kPictureBytes));
    ASSERT_EQ(y4m.readLine(), QByteArray("FRAME\n"));
    const QByteArray first = y4m.read(kPictureBytes);
    // Both paths agree on the first picture.
    EXPECT_EQ(QCryptographicHash::hash(first, QCryptographicHash::Md5).toHex().toStdString(),
              pictures[0].value("md5").toString().toStdString());

    ASSERT_FALSE(blocks.isEmpty());
    for (const QJsonObject& b : blocks)
        EXPECT_EQ(b.value("samples").toInt(), 1024);
    QFile wav(wav_path);
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    // A 44-byte WAV header: "RIFF" at offset 0, the RIFF size at 4, the "data" tag at 36 and the
    // data size at 40.
    const QByteArray wav_header = wav.read(44);
    ASSERT_EQ(wav_header.size(), 44);
    EXPECT_EQ(wav_header.left(4), QByteArray("RIFF"));
    EXPECT_EQ(wav_header.mid(36, 4), QByteArray("data"));
    const auto le32 = [&](int at) {
        return qFromLittleEndian<quint32>(wav_header.constData() + at);
    };
    // Each block of 1024 samples adds 4096 bytes, or 4 bytes per sample.
    EXPECT_EQ(le32(40), 4096u * static_cast<quint32>(blocks.size()));
    // The RIFF size covers everything after its own 8 bytes: the other 36 header bytes plus the
    // data.
    EXPECT_EQ(le32(4), 36 + le32(40));
    // The file must hold nothing but the header and the data it declares.
    EXPECT_EQ(wav.size(), 44 + qint64{le32(40)});
}

TEST(ConnectParamsTest, FollowsTheResolutionTable) {
    // Each row gives the expected size and bitrates for one resolution, with or without H.265.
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
        // The encoding type follows only the codec choice: 2 with H.265, 1 without.
        EXPECT_EQ(p.enc_type, c.hevc ? 2 : 1);
        EXPECT_EQ(p.audio_bitrate_kbps, 128u);
        EXPECT_EQ(p.frame_rate, (cameraman::SVideoFrameRate{30000, 1001}));
    }
    EXPECT_FALSE(probe::ResolutionFromName(QStringLiteral("4k")).has_value());
    // Outside the table: 720p.
    EXPECT_EQ(probe::ConnectParamsFor(7, false).video_width, 1280u);
    // -1 falls back to 720p as well, seen here through the H.264 720p maximum bitrate of 4000
    // kbps.
    EXPECT_EQ(probe::ConnectParamsFor(-1, false).video_bitrate_max_kbps, 4000u);
}

}  // namespace

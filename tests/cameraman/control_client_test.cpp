// The control client over real TLS 1.2 sockets on 127.0.0.1 against the
// simulated camera, driven the way the stream session drives it.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>

#include <ostream>
#include <string>

#include "tests/cameraman/client_harness.h"
#include "tests/cameraman/sim_harness.h"
#include "tests/support/log_capture.h"

namespace {

using orvo_test::ClientHarness;
using orvo_test::LogCapture;
using orvo_test::SimHarness;
using orvo_test::VideoFormat;

constexpr int kStepMs = 5000;  // generous for one exchange on loopback

// Short intervals, so the tests of pings and reconnects wait fractions of a
// second instead of the product's 10 s and 2 s.
cameraman::CCameramanClient::Timing Quick() {
    cameraman::CCameramanClient::Timing timing;
    timing.ping_interval_ms = 1000;
    // The wrong-password test waits three of these delays to show that no retry happens.
    timing.reconnect_delay_ms = 300;
    return timing;
}

// Simulator options left at their defaults except the camera kind, which must match the kind given
// to ClientHarness.
camsim::ControlOptions Sim(int kind = 0) {
    camsim::ControlOptions options;
    options.kind = kind;
    return options;
}

// Counts commands the simulator received by name; qWaitFor keeps the event loop running while it
// polls.
bool WaitForCommand(const SimHarness& sim, const char* name, int count, int timeout_ms = kStepMs) {
    return QTest::qWaitFor([&] { return sim.Count(QLatin1String(name)) >= count; }, timeout_ms);
}

// The number of connections the simulator has accepted, used to detect reconnects.
bool WaitForOpened(const SimHarness& sim, int count, int timeout_ms) {
    return QTest::qWaitFor([&] { return sim.opened() >= count; }, timeout_ms);
}

// Builds the exact bytes the client must send to start a session, so changes of member order or
// format are caught too. Placeholders are filled in order. With defaults,
// StartCommand("start_web_session", 1) carries 848x480, enc_type 1, 2000/2000 kbps and
// sync_session_id 1.
QByteArray StartCommand(const char* name, int sync_session_id, const VideoFormat& f = {}) {
    return QStringLiteral(
               "{\"command\":\"%1\",\"client_type\":3,\"enc_type\":%2,\"ping_interval\":10,"
               "\"force\":false,\"ffov_net_protocol_type\":1,\"video_width\":%3,"
               "\"video_height\":%4,\"video_bitrate_max_kbps\":%5,\"video_bitrate_min_kbps\":%6,"
               "\"audio_bitrate_kbps\":128,\"status_id\":6,\"sync_session_id\":%7,"
               "\"frame_rate\":{\"time_scale\":30000,\"value\":1001}}")
        .arg(QLatin1String(name))
        .arg(f.enc_type)
        .arg(f.width)
        .arg(f.height)
        .arg(f.max_kbps)
        .arg(f.min_kbps)
        .arg(sync_session_id)
        .toUtf8();
}

// ---------------------------------------------------------------------------
// The whole sequence, per camera kind.

struct KindCase {
    // The camera kind, given to both the simulator and the client.
    int kind;
    QStringList sequence;  // commands up to and including the first ping
    // The commands that start and stop a web session for this kind.
    const char* start_name;
    const char* stop_name;
    // The values the web session report must carry for this kind.
    int prot_ver;
    const char* serial;
    const char* firmware;
    int camera_type;
    int streaming_interface;
    quint64 features;
};

void PrintTo(const KindCase& c, std::ostream* out) {
    *out << "kind " << c.kind;
}

class WholeSequenceTest : public testing::TestWithParam<KindCase> {};

TEST_P(WholeSequenceTest, ConnectsThenStartsAndStopsAWebSession) {
    const KindCase& c = GetParam();
    camsim::ControlOptions options = Sim(c.kind);
    options.mvtp_port = 9100;
    options.sync_port = 9101;
    // A timescale above 32 bits, to show it reaches the report whole.
    options.sync_timescale = 123456789012ULL;
    SimHarness sim(options);
    ClientHarness client(c.kind, sim.port());

    client.Connect(QStringLiteral("pw"));
    ASSERT_TRUE(client.WaitForCount("connected", 1, kStepMs));
    ASSERT_TRUE(WaitForCommand(sim, "ping", 1));
    // The connection sequence is compared as a whole list, so an extra or reordered command fails.
    EXPECT_EQ(sim.Commands(), c.sequence);
    // The password goes to the camera as given; only the log masks it, as the wrong-password test
    // shows.
    EXPECT_EQ(sim.Payloads("authorize").value(0),
              QByteArray("{\"command\":\"authorize\",\"password\":\"pw\","
                         "\"client_id\":\"test-client\",\"app_name\":\"Orvo Wireless Webcam\","
                         "\"app_version\":\"0.8.2\",\"features\":1,\"client_type\":3}"));
    ASSERT_NE(client.First("authorized"), nullptr);
    // Success reports code 0, an empty message and the password used.
    EXPECT_EQ(client.First("authorized")->args, QStringList({"0", "", "pw"}));

    client.StartStreaming();
    ASSERT_TRUE(client.WaitForCount("web_session_started", 1, kStepMs));
    // Exactly one start, with sync_session_id 1 and the default format.
    EXPECT_EQ(sim.Payloads(QLatin1String(c.start_name)),
              QList<QByteArray>{StartCommand(c.start_name, 1)});
    const orvo_test::WebSessionInfo& ws = client.sessions().front();
    EXPECT_EQ(ws.prot_ver, c.prot_ver);
    EXPECT_EQ(ws.start_timestamp, 123456789012ULL);
    EXPECT_EQ(ws.sync_port, 9101);
    EXPECT_EQ(ws.mvtp_pgm_port, 9100);
    // One more than the value sent: the counter moves on after each send.
    EXPECT_EQ(ws.sync_session_id, 2u);
    EXPECT_EQ(ws.serial_number, QLatin1String(c.serial));
    EXPECT_EQ(ws.firmware_version, QLatin1String(c.firmware));
    EXPECT_EQ(ws.camera_type, c.camera_type);
    EXPECT_EQ(ws.streaming_interface, c.streaming_interface);
    EXPECT_EQ(ws.features, c.features);
    EXPECT_EQ(ws.enc_type, 1);

    client.StopStreaming();
    ASSERT_TRUE(client.WaitForCount("web_session_stopped", 1, kStepMs));
    EXPECT_EQ(sim.Count(QLatin1String(c.stop_name)), 1);
    EXPECT_EQ(client.Count("error"), 0);
    EXPECT_EQ(client.Count("reconnecting"), 0);
    // One connection for the whole run: no reconnect was needed.
    EXPECT_EQ(sim.opened(), 1);
}

// Only kind 0 sets the time and reports protocol 2. Kind 2 uses the composite session commands.
// Each serial maps to the camera type that CameraTypeTest gives it.
INSTANTIATE_TEST_SUITE_P(Kinds, WholeSequenceTest,
                         testing::Values(KindCase{0,
                                                  {"authorize", "get_settings", "set_time", "ping"},
                                                  "start_web_session",
                                                  "stop_web_session",
                                                  2,
                                                  "SN001000042",
                                                  "1.8.0",
                                                  0,
                                                  1,
                                                  1},
                                         KindCase{1,
                                                  {"authorize", "get_settings", "ping"},
                                                  "start_web_session",
                                                  "stop_web_session",
                                                  0,
                                                  "didevive",
                                                  "1.8.0",
                                                  4,
                                                  0,
                                                  0},
                                         KindCase{2,
                                                  {"authorize", "get_settings", "ping"},
                                                  "start_composite_session",
                                                  "stop_composite_session",
                                                  0,
                                                  "broadcaster",
                                                  "test",
                                                  6,
                                                  0,
                                                  0}),
                         [](const testing::TestParamInfo<KindCase>& info) {
                             // Test names must be identifiers, hence kind0, kind1 and kind2.
                             return "kind" + std::to_string(info.param.kind);
                         });

TEST(ControlClientTest, ASecondConnectRequestWhileConnectedChangesNothing) {
    SimHarness sim(Sim());
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    ASSERT_TRUE(client.WaitForCount("connected", 1, kStepMs));
    // The different password in this second request must never reach the camera.
    client.Connect(QStringLiteral("other"));
    // Gives time for a wrongly accepted request to show up as a new connection or authorize.
    QTest::qWait(300);
    EXPECT_EQ(sim.opened(), 1);
    EXPECT_EQ(sim.Count("authorize"), 1);
    EXPECT_EQ(client.Count("authorized"), 1);
}

TEST(ControlClientTest, ShutdownDuringAWebSessionStopsItFirst) {
    SimHarness sim(Sim());
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    client.StartStreaming();
    ASSERT_TRUE(client.WaitForCount("web_session_started", 1, kStepMs));

    // Shutdown returns only after the stop is reported, because it flushes queued reports. The
    // camera then sees stop_web_session and a close.
    client.Shutdown();
    EXPECT_EQ(client.Count("web_session_stopped"), 1);
    ASSERT_TRUE(WaitForCommand(sim, "stop_web_session", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.closed() == 1; }, kStepMs));
}

// ---------------------------------------------------------------------------
// Authorisation.

TEST(ControlClientTest, WrongPasswordReportsCode2AndWaitsForANewOne) {
    LogCapture log;
    camsim::ControlOptions options = Sim();
    options.password = QStringLiteral("secret");
    // Every connection is dropped 1.5 s after its handshake, to show that a
    // later loss is reconnected once the right password got through.
    options.drop_after_ms = 1500;
    SimHarness sim(options);
    ClientHarness client(0, sim.port(), Quick());

    // The wrong password produces these three reports in order, and no connected.
    client.Connect(QStringLiteral("wrong-pass"));
    ASSERT_TRUE(client.WaitForCount("disconnected", 1, kStepMs));
    EXPECT_EQ(client.Names(), QStringList({"authorized", "error", "disconnected"}));
    EXPECT_EQ(client.First("authorized")->args, QStringList({"2", "Unauthorized", "wrong-pass"}));
    EXPECT_EQ(client.First("error")->args.value(1), QLatin1String("Unauthorized"));
    // Three reconnect delays pass with no new connection: a refused password waits for a new one
    // instead of retrying.
    QTest::qWait(3 * Quick().reconnect_delay_ms);  // longer than the reconnect delay
    EXPECT_EQ(sim.opened(), 1);
    EXPECT_TRUE(log.Contains("test-camera: waiting for the new camera password..."));

    // A new Connect supplies the password the client is waiting for.
    client.Connect(QStringLiteral("secret"));
    ASSERT_TRUE(client.WaitForCount("connected", 1, kStepMs));
    EXPECT_EQ(client.Last("authorized")->args, QStringList({"0", "", "secret"}));
    // Three openings: the refused one, the accepted one, and the reconnect after the 1.5 s drop.
    ASSERT_TRUE(WaitForOpened(sim, 3, 6000)) << "no reconnect after a drop";

    // The log travels with problem reports: no password in it.
    EXPECT_TRUE(log.Contains("\"password\":\"********\""));
    EXPECT_FALSE(log.Contains("wrong-pass"));
    EXPECT_FALSE(log.Contains("secret"));
}

TEST(ControlClientTest, AuthorizeAnswerWithoutProtocolVersionFailsAsInvalidSyntax) {
    camsim::ControlOptions options = Sim();
    // The test expects this setting to make authorize fail with code 31 and to stop the sequence
    // before get_settings.
    options.protocol_version = -1;
    SimHarness sim(options);
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    ASSERT_TRUE(client.WaitForCount("disconnected", 1, kStepMs));
    EXPECT_EQ(client.First("authorized")->args,
              QStringList({"31", "Invalid command syntax.", "pw"}));
    EXPECT_EQ(client.First("error")->args.value(1), QLatin1String("Invalid command syntax."));
    EXPECT_EQ(sim.Count("get_settings"), 0);
}

TEST(ControlClientTest, BroadcasterAsksAgainEverySecondWhileTheUserWaits) {
    camsim::ControlOptions options = Sim(2);
    // With these settings the test expects three authorize tries before success, the earlier ones
    // never reported.
    options.busy_tries = 2;
    SimHarness sim(options);
    ClientHarness client(2, sim.port());
    client.Connect(QStringLiteral("pw"));
    ASSERT_TRUE(client.WaitForCount("connected", 1, kStepMs));
    const QList<QByteArray> tries = sim.Payloads("authorize");
    ASSERT_EQ(tries.size(), 3);
    // -1 marks that no authorize has been seen yet, so the first one has no gap to check.
    qint64 previous = -1;
    for (const SimHarness::Received& r : sim.received()) {
        if (r.json.value("command").toString() != QLatin1String("authorize"))
            continue;
        if (previous >= 0) {
            // About a second between tries, with 100 ms of slack.
            EXPECT_GE(r.at_ms - previous, 900);
        }
        previous = r.at_ms;
    }
    // The waits never reach the user: one report, the success.
    EXPECT_EQ(client.Count("authorized"), 1);
    EXPECT_EQ(client.First("authorized")->args.value(0), QLatin1String("0"));
    EXPECT_EQ(client.Count("error"), 0);
}

// ---------------------------------------------------------------------------
// Taking the camera over (disconnect_all).

struct TakeOverCase {
    const char* name;
    // The modes the simulated camera reports as on.
    bool uvc, ndi, srt;
    QStringList sequence;
    QByteArray set_settings;  // empty: none sent
    const char* log_line;     // nullptr: no unlock
};

void PrintTo(const TakeOverCase& c, std::ostream* out) {
    *out << c.name;
}

class TakeOverTest : public testing::TestWithParam<TakeOverCase> {};

TEST_P(TakeOverTest, TurnsModesOffOrDisconnectsOthersBeforeSetTime) {
    // With disconnect_all, the client frees the camera before set_time. If no mode is on it sends
    // disconnect_other_clients; otherwise it sends one set_settings that turns off just the modes
    // that are on.
    const TakeOverCase& c = GetParam();
    LogCapture log;
    camsim::ControlOptions options = Sim();
    options.uvc_mode = c.uvc;
    options.ndi_mode = c.ndi;
    options.srt_mode = c.srt;
    SimHarness sim(options);
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"), /*disconnect_all=*/true);
    ASSERT_TRUE(client.WaitForCount("connected", 1, kStepMs));
    ASSERT_TRUE(WaitForCommand(sim, "ping", 1));
    EXPECT_EQ(sim.Commands(), c.sequence);
    if (c.set_settings.isEmpty()) {
        EXPECT_EQ(sim.Count("set_settings"), 0);
    } else {
        EXPECT_EQ(sim.Payloads("set_settings"), QList<QByteArray>{c.set_settings});
    }
    if (c.log_line != nullptr) {
        EXPECT_TRUE(log.Contains(c.log_line));
        EXPECT_TRUE(log.Contains("Unlocking the camera: done."));
    }
    EXPECT_EQ(client.Count("error"), 0);
}

// For example, uvc_ndi reports two modes, so one set_settings carries uvc_mode false then ndi_mode
// false, and no disconnect_other_clients is sent.
INSTANTIATE_TEST_SUITE_P(
    Modes, TakeOverTest,
    testing::Values(
        TakeOverCase{"none",
                     false,
                     false,
                     false,
                     {"authorize", "get_settings", "disconnect_other_clients", "set_time", "ping"},
                     QByteArray(),
                     nullptr},
        TakeOverCase{"ndi",
                     false,
                     true,
                     false,
                     {"authorize", "get_settings", "set_settings", "set_time", "ping"},
                     "{\"command\":\"set_settings\",\"ndi_mode\":false}",
                     "Now the camera is in NDI mode. Turn it off..."},
        TakeOverCase{"srt",
                     false,
                     false,
                     true,
                     {"authorize", "get_settings", "set_settings", "set_time", "ping"},
                     "{\"command\":\"set_settings\",\"srt_mode\":false}",
                     "Now the camera is in  mode. Turn it off..."},
        TakeOverCase{"uvc_ndi",
                     true,
                     true,
                     false,
                     {"authorize", "get_settings", "set_settings", "set_time", "ping"},
                     "{\"command\":\"set_settings\",\"uvc_mode\":false,\"ndi_mode\":false}",
                     "Now the camera is in UVC and NDI mode. Turn it off..."}),
    [](const testing::TestParamInfo<TakeOverCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Web session answers.

TEST(ControlClientTest, Error89StartsTheSessionAgainWithTheCamerasEncoder) {
    LogCapture log;
    camsim::ControlOptions options = Sim();
    // The simulated camera wants encoder 2, while the client starts with 1.
    options.wanted_enc_type = 2;
    SimHarness sim(options);
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    client.StartStreaming();
    ASSERT_TRUE(client.WaitForCount("web_session_started", 1, kStepMs));
    VideoFormat hevc;
    hevc.enc_type = 2;
    // Two starts: the first with encoder 1 and id 1, then after its refusal encoder 2 and id 2.
    // The log names h.265, the text EncoderName gives for 2.
    EXPECT_EQ(sim.Payloads("start_web_session"),
              (QList<QByteArray>{StartCommand("start_web_session", 1),
                                 StartCommand("start_web_session", 2, hevc)}));
    EXPECT_EQ(client.sessions().front().enc_type, 2);
    EXPECT_TRUE(log.Contains("Need to change type of encoder to h.265."));
    EXPECT_EQ(client.Count("error"), 0);
    // The retry stays silent: no error and no disconnect reach the application.
    EXPECT_EQ(client.Count("disconnected"), 0);
}

TEST(ControlClientTest, Error89WithoutDescriptionEndsTheConnection) {
    camsim::ControlOptions options = Sim();
    // Code 89 without a description ends the connection as invalid syntax, and no second start is
    // sent.
    options.failures.insert(QStringLiteral("start_web_session"), {89, QString()});
    SimHarness sim(options);
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    client.StartStreaming();
    ASSERT_TRUE(client.WaitForCount("disconnected", 1, kStepMs));
    EXPECT_EQ(client.First("error")->args.value(1), QLatin1String("Invalid command syntax."));
    EXPECT_EQ(sim.Count("start_web_session"), 1);
}

struct FailureCase {
    const char* name;
    const char* command;
    int code;
    const char* description;
    const char* error_text;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class FailedAnswerTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FailedAnswerTest, EndsTheConnectionWithItsTextAndReconnects) {
    // A failed answer during connection ends it with the text DisconnectionText would give, and
    // then the client connects again.
    const FailureCase& c = GetParam();
    camsim::ControlOptions options = Sim();
    options.failures.insert(QLatin1String(c.command), {c.code, QLatin1String(c.description)});
    SimHarness sim(options);
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    ASSERT_TRUE(client.WaitForCount("disconnected", 1, kStepMs));
    EXPECT_EQ(client.First("error")->args.value(1), QLatin1String(c.error_text));
    ASSERT_TRUE(WaitForOpened(sim, 2, 4000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.closed() >= 1; }, kStepMs));
    // At least 1800 ms between the first close and the next opening; this harness uses the default
    // timing, not Quick().
    EXPECT_GE(sim.opened_ms().value(1) - sim.closed_ms().value(0), 1800);
}

// Codes 1 and 23 replace the camera's text and 5 keeps it, as in DisconnectionTextTest.
INSTANTIATE_TEST_SUITE_P(
    Codes, FailedAnswerTest,
    testing::Values(FailureCase{"in_use", "get_settings", 1, "someone", "In use"},
                    FailureCase{"busy", "set_time", 23, "updating", "Busy"},
                    FailureCase{"own_text", "get_settings", 5, "Incorrect password",
                                "Incorrect password"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(ControlClientTest, FormatChangesDuringTheSessionRestartItWithTheLatestValues) {
    SimHarness sim(Sim());
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    client.StartStreaming();
    ASSERT_TRUE(client.WaitForCount("web_session_started", 1, kStepMs));

    // A new size during a session restarts it: stop, then start with the new values.
    const VideoFormat hd{1280, 720, 1, 4000, 4000};
    client.ChangeVideoFormat(hd);
    ASSERT_TRUE(client.WaitForCount("web_session_started", 2, kStepMs));
    EXPECT_EQ(sim.Commands().mid(sim.Commands().indexOf("stop_web_session")),
              QStringList({"stop_web_session", "start_web_session"}));
    // The restart carries the next sync_session_id, 2.
    EXPECT_EQ(sim.Payloads("start_web_session").value(1), StartCommand("start_web_session", 2, hd));
    EXPECT_EQ(client.Names().mid(client.Names().indexOf("web_session_stopped")),
              QStringList({"web_session_stopped", "web_session_started"}));

    // Two changes in a row: the second arrives while the first restart is in
    // flight, so the camera is restarted once more with it.
    const VideoFormat full_hd{1920, 1080, 1, 6000, 6000};
    const VideoFormat small{640, 360, 1, 1500, 800};
    client.ChangeVideoFormat(full_hd);
    client.ChangeVideoFormat(small);
    ASSERT_TRUE(client.WaitForCount("web_session_started", 3, kStepMs));
    // Extra time, so an unexpected further restart would be counted.
    QTest::qWait(300);
    const QList<QByteArray> starts = sim.Payloads("start_web_session");
    // Four starts and three stops reach the camera, yet only three sessions are reported in all.
    ASSERT_EQ(starts.size(), 4);
    EXPECT_EQ(starts[2], StartCommand("start_web_session", 3, full_hd));
    EXPECT_EQ(starts[3], StartCommand("start_web_session", 4, small));
    EXPECT_EQ(sim.Count("stop_web_session"), 3);
    EXPECT_EQ(client.Count("web_session_started"), 3);
    // The restart kept what the camera reported at connection.
    EXPECT_EQ(client.sessions().back().serial_number, QLatin1String("SN001000042"));
    EXPECT_EQ(client.sessions().back().prot_ver, 2);
}

TEST(ControlClientTest, FormatChangeWhileAStopIsPendingKeepsWhatTheCameraReported) {
    SimHarness sim(Sim());
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    client.StartStreaming();
    ASSERT_TRUE(client.WaitForCount("web_session_started", 1, kStepMs));

    // Stop, start again before the camera confirmed, then a new size: the
    // restart runs with the new size only once the camera confirms the old.
    const VideoFormat hd{1280, 720, 1, 4000, 4000};
    // StopStreaming then StartStreaming leaves streaming wanted, so the pending stop is followed
    // by a start.
    client.StopStreaming();
    client.StartStreaming();
    client.ChangeVideoFormat(hd);
    ASSERT_TRUE(client.WaitForCount("web_session_started", 2, kStepMs));
    const QList<QByteArray> starts = sim.Payloads("start_web_session");
    ASSERT_EQ(starts.size(), 3);
    // The first restart still uses the default format with id 2; the hd change follows with id 3.
    EXPECT_EQ(starts[1], StartCommand("start_web_session", 2));
    EXPECT_EQ(starts[2], StartCommand("start_web_session", 3, hd));
    const orvo_test::WebSessionInfo& ws = client.sessions().back();
    EXPECT_EQ(ws.serial_number, QLatin1String("SN001000042"));
    EXPECT_EQ(ws.firmware_version, QLatin1String("1.8.0"));
    EXPECT_EQ(ws.prot_ver, 2);
    EXPECT_EQ(ws.features, 1u);
    // Sim() leaves the sync port at the simulator's value, and the later session still reports it.
    EXPECT_EQ(ws.sync_port, 9013);
}

// ---------------------------------------------------------------------------
// Losing the camera.

TEST(ControlClientTest, DroppedConnectionDuringTheSessionReconnectsAfterTheDelay) {
    camsim::ControlOptions options = Sim();
    // A single drop, one second into the connection.
    options.drop_after_ms = 1000;
    options.drop_count = 1;
    SimHarness sim(options);
    ClientHarness client(0, sim.port(), Quick());
    client.Connect(QStringLiteral("pw"));
    client.StartStreaming();
    ASSERT_TRUE(client.WaitForCount("web_session_started", 1, kStepMs));

    // Eight seconds covers the drop, the reconnect delay and a second handshake.
    ASSERT_TRUE(client.WaitForCount("web_session_started", 2, 8000));
    EXPECT_EQ(client.Count("reconnecting"), 1);
    EXPECT_EQ(client.Count("connected"), 2);
    ASSERT_EQ(sim.opened(), 2);
    ASSERT_GE(sim.closed(), 1);
    const qint64 gap_ms = sim.opened_ms()[1] - sim.closed_ms()[0];
    // The gap must be at least the delay, less 50 ms of timer slack, and at most 1.5 s more.
    EXPECT_GE(gap_ms, Quick().reconnect_delay_ms - 50);
    EXPECT_LE(gap_ms, Quick().reconnect_delay_ms + 1500);
    // The session is asked for again on the new connection.
    EXPECT_EQ(
        sim.Commands().mid(sim.Commands().lastIndexOf("authorize")).contains("start_web_session"),
        true);
}

TEST(ControlClientTest, UnansweredPingIsAConnectionLostOnePingIntervalAfterConnecting) {
    camsim::ControlOptions options = Sim();
    // The simulator leaves pings unanswered.
    options.silent_ping = true;
    SimHarness sim(options);
    const auto timing = Quick();
    ClientHarness client(0, sim.port(), timing);
    client.Connect(QStringLiteral("pw"));
    ASSERT_TRUE(client.WaitForCount("connected", 1, kStepMs));
    ASSERT_TRUE(client.WaitForCount("error", 1, timing.ping_interval_ms + kStepMs));
    const orvo_test::ClientEvent* lost = client.First("error");
    EXPECT_EQ(lost->args.value(1), QLatin1String("connection lost"));
    const qint64 after_ms = lost->at_ms - client.First("connected")->at_ms;
    // The loss is reported about one ping interval after connecting: with Quick() that is between
    // 900 and 2500 ms.
    EXPECT_GE(after_ms, timing.ping_interval_ms - 100);
    EXPECT_LE(after_ms, timing.ping_interval_ms + 1500);
    // Exactly one reconnecting report follows, then a new connection.
    ASSERT_TRUE(client.WaitForCount("reconnecting", 1, 1000));
    EXPECT_EQ(client.Count("reconnecting"), 1);
    ASSERT_TRUE(WaitForOpened(sim, 2, 4000));
}

struct NotificationCase {
    const char* which;
    const char* log_line;
};

void PrintTo(const NotificationCase& c, std::ostream* out) {
    *out << c.which;
}

class NotificationTest : public testing::TestWithParam<NotificationCase> {};

TEST_P(NotificationTest, AsksTheApplicationToDisconnect) {
    LogCapture log;
    camsim::ControlOptions options = Sim();
    options.notification = QLatin1String(GetParam().which);
    // The notification comes 200 ms into the connection.
    options.notify_after_ms = 200;
    SimHarness sim(options);
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    ASSERT_TRUE(client.WaitForCount("should_disconnect", 1, kStepMs));
    // Each notification writes its own log line before the application is asked to disconnect.
    EXPECT_TRUE(log.Contains(GetParam().log_line));
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, NotificationTest,
    testing::Values(NotificationCase{"will_shutdown", "'WillShutdownNotification' received."},
                    NotificationCase{"should_disconnect",
                                     "'ClientShouldDisconnectNotification' received."}),
    [](const testing::TestParamInfo<NotificationCase>& info) { return info.param.which; });

TEST(ControlClientTest, GarbageFromTheCameraIsDroppedAndTheConnectionCarriesOn) {
    LogCapture log;
    camsim::ControlOptions options = Sim();
    // Garbage arrives 300 ms into the connection.
    options.garbage_after_ms = 300;
    SimHarness sim(options);
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.notes().contains("garbage sent"); }, kStepMs));
    // Waiting for the log first proves the garbage was read before streaming starts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.Contains("Invalid packet magic"); }, kStepMs));

    client.StartStreaming();
    ASSERT_TRUE(client.WaitForCount("web_session_started", 1, kStepMs));
    // Each bad input is logged and dropped; none becomes an error or a new connection, and a
    // session still starts afterwards.
    EXPECT_TRUE(log.Contains("[ByteStreamSplitter]: Invalid packet magic '1263424842' !"));
    EXPECT_TRUE(log.Contains("Empty camera answer!"));
    EXPECT_TRUE(log.Contains("JSON parse error: Missing a name for object member."));
    EXPECT_TRUE(log.Contains("Incorrect json: field \"command\" is missing."));
    EXPECT_EQ(client.Count("error"), 0);
    EXPECT_EQ(sim.opened(), 1);
}

// A camera that sends faster than the worker judges packets is read only as
// fast as the worker goes: TCP holds the rest back instead of this process
// queueing it.
TEST(ControlClientTest, FloodingCameraIsReadNoFasterThanTheWorkerJudges) {
    LogCapture log;  // the client logs every packet; a registered log is the real cost
    camsim::ControlOptions options = Sim();
    options.flood_after_ms = 0;
    SimHarness sim(options);
    ClientHarness client(0, sim.port());
    client.Connect(QStringLiteral("pw"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.notes().contains("flooding"); }, kStepMs));

    // The largest backlog seen, sampled about every 5 ms for 1.5 s.
    int most = 0;
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < 1500) {
        most = std::max(most, client.AnswersInFlight());
        QTest::qWait(5);
    }
    // The bound plus what one read of the socket's buffer can hold.
    const int per_read = static_cast<int>(cameraman::CCameramanClient::kReadBufferBytes / 80);
    EXPECT_LE(most, cameraman::CCameramanClient::kMaxAnswersInFlight + per_read);
    EXPECT_GT(most, 0) << "the flood never reached the worker";

    // Holding the camera back must not cost the connection: no error and no reconnect.
    EXPECT_EQ(client.Count("error"), 0);
    EXPECT_EQ(sim.opened(), 1);
}

}  // namespace

// The service main on a thread of the test, over its real pipe and real
// stand-ins: what a client sees, what survives a restart, how it stops, and
// what a misbehaving client cannot do to it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QString>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/device_io.h"
#include "platform/named_pipe.h"
#include "platform/unix_socket.h"
#include "tests/devhost/devhost_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace devhost_test;
using std::chrono::milliseconds;

const QString kCameraPath = QStringLiteral(
    "\\??\\ROOT#CAMERA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc2051}\\OrvoVideoDevice");
const QString kMicrophonePath =
    QStringLiteral("\\??\\ROOT#MEDIA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc201a}\\OrvoAudioDevice");

class DevhostServiceTest : public ::testing::Test {
protected:
    // Built fresh on every call from dir_, so a restarted service, a second service and the tests'
    // own stat calls all use the same pipe, state and device paths. The default client timeout is
    // 2000 ms; the misbehaving-client test passes 200.
    devhost::DevhostOptions Options(milliseconds client_timeout = milliseconds(2000)) const {
        devhost::DevhostOptions options;
        options.pipe_path = dir_.File("pipe/orvo_service_pipe");
        options.state_dir = dir_.File("state");
        options.device_root = dir_.File("dev");
        options.client_timeout = client_timeout;
        return options;
    }

    // 0xDEAD comes back when the call fails or the answer is not a u32 answer for kInstall, so a
    // comparison with 1 fails in either case.
    static uint32_t InstallOverPipe(const std::string& inf, const std::string& hardware_id) {
        const auto answer = Call(Message(kInstall, InstallPayload(inf, hardware_id)));
        return answer ? U32Answer(*answer, kInstall).value_or(0xDEAD) : 0xDEAD;
    }

    // Opens the producer socket and asks the status, as the tray program does.
    static bool DeviceAnswers(const QString& path, uint32_t* open_error = nullptr) {
        // The open error is handed out even when the open fails; the removal test expects 2 once
        // the camera is gone.
        uint32_t error = 0;
        platform::DeviceHandle handle = platform::DeviceHandle::Open(path, &error);
        if (open_error != nullptr)
            *open_error = error;
        if (!handle.valid())
            return false;
        // The device kind is taken from the path text. The camera query is padded to 16 bytes and
        // the microphone query is 4, and the 16-byte reply buffer fits either. Success needs
        // Control to return true and the returned count to equal the query size, for example 4
        // bytes for the microphone.
        const bool camera = path.contains(QStringLiteral("CAMERA"));
        std::vector<uint8_t> query = U32(0x0EAA673B);
        query.resize(camera ? 16 : 4);
        uint8_t reply[16] = {};
        uint32_t returned = 0;
        return handle.Control(camera ? 0x0022E00C : 0x0022E004, query.data(),
                              static_cast<uint32_t>(query.size()), reply,
                              static_cast<uint32_t>(query.size()), &returned, &error) &&
               returned == query.size();
    }

    orvo_test::TempDir dir_;
    orvo_test::ScopedEnv pipe_env_{"ORVO_PIPE_DIR", dir_.File("pipe")};
    orvo_test::ScopedEnv device_env_{"ORVO_DEVICE_ROOT", dir_.File("dev")};
};

}  // namespace

// Installs both devices, checks their records and that both producer sockets answer, then removes
// only the camera and shows the microphone unaffected until the service stops.
TEST_F(DevhostServiceTest, InstalledDevicesServeUntilRemoved) {
    ServiceThread service(Options());
    ASSERT_TRUE(service.WaitUntilServing());

    EXPECT_EQ(InstallOverPipe(ShippedVideoInf(), "orvovideocamera"), 1u);
    EXPECT_EQ(InstallOverPipe(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u);
    const std::vector<DeviceFields> cameras = ListVideo();
    const std::vector<DeviceFields> microphones = ListAudio();
    ASSERT_EQ(cameras.size(), 1u);
    ASSERT_EQ(microphones.size(), 1u);
    EXPECT_EQ(cameras[0].instance_id, "ROOT\\CAMERA\\0000");
    EXPECT_EQ(cameras[0].problem_code, 0u);
    EXPECT_EQ(microphones[0].instance_id, "ROOT\\MEDIA\\0000");
    EXPECT_EQ(microphones[0].problem_code, 0u);
    EXPECT_EQ(microphones[0].endpoint_problem_code, 0u);
    EXPECT_TRUE(DeviceAnswers(kCameraPath));
    EXPECT_TRUE(DeviceAnswers(kMicrophonePath));

    // The camera is still listed just before its removal, so the empty list afterwards comes from
    // the removal.
    ASSERT_EQ(ListVideo().size(), 1u);
    const auto removed = Call(Message(kRemoveVideo, U32(0)));
    ASSERT_TRUE(removed);
    EXPECT_EQ(U32Answer(*removed, kRemoveVideo), 1u);
    uint32_t error = 0;
    // After removal the open fails with 2, the same code a pipe call gets when nothing listens.
    EXPECT_FALSE(DeviceAnswers(kCameraPath, &error));
    EXPECT_EQ(error, 2u);
    EXPECT_TRUE(ListVideo().empty());
    EXPECT_TRUE(DeviceAnswers(kMicrophonePath)) << "the other device kept serving";

    // Stop returns the service main's result, and 0 is a clean stop.
    EXPECT_EQ(service.Stop(), 0);
    EXPECT_FALSE(DeviceAnswers(kMicrophonePath)) << "a stopped service leaves no device serving";
}

// The inner scope stops and destroys the first service before the second starts, so the pipe path
// is free. The device list, the camera's service name and the new microphone name can then come
// only from the state folder.
TEST_F(DevhostServiceTest, RestartKeepsDevicesAndNames) {
    {
        ServiceThread service(Options());
        ASSERT_TRUE(service.WaitUntilServing());
        ASSERT_EQ(InstallOverPipe(ShippedVideoInf(), "orvovideocamera"), 1u);
        ASSERT_EQ(InstallOverPipe(ShippedAudioInf(), "Root\\orvo_componentized_audio"), 1u);
        ASSERT_EQ(ListAudio().size(), 1u);
        // Index 0 selects the first microphone; its new name comes back as endpoint_name after the
        // restart.
        const auto renamed = Call(Message(kRename, RenamePayload(0, u"Desk microphone")));
        ASSERT_TRUE(renamed);
        EXPECT_EQ(U32Answer(*renamed, kRename), 1u);
        ASSERT_EQ(service.Stop(), 0);
    }

    ServiceThread restarted(Options());
    ASSERT_TRUE(restarted.WaitUntilServing());
    const std::vector<DeviceFields> cameras = ListVideo();
    const std::vector<DeviceFields> microphones = ListAudio();
    ASSERT_EQ(cameras.size(), 1u);
    ASSERT_EQ(microphones.size(), 1u);
    EXPECT_EQ(cameras[0].instance_id, "ROOT\\CAMERA\\0000");
    EXPECT_EQ(cameras[0].service, "OrvoVideoCamera");
    EXPECT_EQ(cameras[0].problem_code, 0u);
    EXPECT_EQ(microphones[0].endpoint_name, "Desk microphone");
    EXPECT_EQ(microphones[0].problem_code, 0u);
    EXPECT_TRUE(DeviceAnswers(kCameraPath));
    EXPECT_TRUE(DeviceAnswers(kMicrophonePath));
}

TEST_F(DevhostServiceTest, StopAndShutdownControlsEndTheServiceLoop) {
    // Each control gets its own service. The event counts below are exact, so a message logged
    // twice, or the wrong handler line, fails.
    for (const uint32_t control : {devhost::kControlStop, devhost::kControlShutdown}) {
        SCOPED_TRACE(control);
        ServiceThread service(Options());
        ASSERT_TRUE(service.WaitUntilServing());
        EXPECT_EQ(service.service().status().state(), devhost::ServiceState::kRunning);
        // A stop while the loop waits for a client.
        EXPECT_EQ(service.Stop(control), 0);
        EXPECT_EQ(service.service().status().state(), devhost::ServiceState::kStopped);
        const RecordingEventSink& events = service.events();
        EXPECT_EQ(events.Count("## ServiceMain"), 1);
        EXPECT_EQ(events.Count("orvo-service-input"), 1);
        EXPECT_EQ(events.Count("ControlHandler: Service wants to stop"),
                  control == devhost::kControlStop ? 1 : 0);
        EXPECT_EQ(events.Count("ControlHandler: Service wants to shutdown"),
                  control == devhost::kControlShutdown ? 1 : 0);
        EXPECT_EQ(events.Count("--Get pipe stop event"), 1);
        struct stat info {};
        // The pipe socket file must be removed on either control.
        EXPECT_NE(::stat(Options().pipe_path.c_str(), &info), 0) << "the pipe is gone";
    }
}

// Drives RunServiceDispatcher directly, with a pipe standing in for its signal source: each signal
// arrives as a single byte holding the signal number.
TEST_F(DevhostServiceTest, SignalsBecomeControlsAndOthersAreIgnored) {
    int pipe_fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const platform::UniqueFd read_end(pipe_fds[0]);
    const platform::UniqueFd write_end(pipe_fds[1]);
    RecordingEventSink events;
    devhost::DevhostService service(Options(), &events);
    int result = -1;
    std::thread dispatcher(
        [&] { result = devhost::RunServiceDispatcher(&service, read_end.get()); });

    // The ASSERT inside the lambda leaves only the lambda, not the test.
    const auto send_signal = [&](char sig) { ASSERT_EQ(::write(write_end.get(), &sig, 1), 1); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s for the service to report its pipe input. There is no assertion at the
    // deadline; the Call below fails instead.
    while (events.Count("orvo-service-input") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    // SIGHUP must leave the service running, shown by a version answer of 2 right after it.
    send_signal(SIGHUP);
    const auto answer = Call(Message(kGetVersion, U32(0)));
    ASSERT_TRUE(answer) << "SIGHUP stopped the service";
    EXPECT_EQ(U32Answer(*answer, kGetVersion), 2u);
    // SIGINT ends the dispatcher, so the join returns. The counts below show it maps to the
    // shutdown control and not to stop.
    send_signal(SIGINT);
    dispatcher.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(events.Count("ControlHandler: Service wants to shutdown"), 1);
    EXPECT_EQ(events.Count("ControlHandler: Service wants to stop"), 0);
}

TEST_F(DevhostServiceTest, MisbehavingClientsDoNotStopTheService) {
    // The 200 ms client timeout lets a silent client be dropped well within the 2000 ms budget of
    // the calls below.
    ServiceThread service(Options(milliseconds(200)));
    ASSERT_TRUE(service.WaitUntilServing());
    const std::string pipe = Options().pipe_path;

    struct stat info {};
    ASSERT_EQ(::stat(pipe.c_str(), &info), 0);
    // Permission bits 0666 let any local user connect.
    EXPECT_EQ(info.st_mode & 0777, 0666u) << "every local user may call the service";

    // A message longer than a pipe message.
    const auto big = Call(Message(kGetVersion, std::vector<uint8_t>(5000)));
    ASSERT_TRUE(big);
    EXPECT_EQ(ErrorText(*big), "Command size to big");

    // An empty message ends the connection without an answer.
    uint32_t error = 0;
    // An empty request ends the connection with no answer, and Call reports 109.
    EXPECT_FALSE(Call({}, &error));
    EXPECT_EQ(error, 109u);

    // A client that connects and says nothing does not hold up the next one.
    int err = 0;
    // silent stays connected for the rest of the test, yet the next Call must still be answered
    // within 2000 ms.
    const platform::UniqueFd silent =
        platform::ConnectUnix(pipe, platform::SocketType::kSeqPacket, &err);
    ASSERT_TRUE(silent.valid());
    EXPECT_TRUE(Call(Message(kGetVersion, U32(0)), nullptr, 2000));

    // A client that sends and never reads is dropped once the answers back up.
    const platform::UniqueFd greedy =
        platform::ConnectUnix(pipe, platform::SocketType::kSeqPacket, &err);
    ASSERT_TRUE(greedy.valid());
    const std::vector<uint8_t> version = Message(kGetVersion, U32(0));
    // Sends without reading until send fails, because the socket buffer is full and MSG_DONTWAIT
    // makes send return an error, or until 100000 messages have gone. MSG_NOSIGNAL keeps a closed
    // peer from raising SIGPIPE.
    for (int i = 0; i < 100000; ++i) {
        if (::send(greedy.get(), version.data(), version.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            break;
    }
    EXPECT_TRUE(Call(Message(kGetVersion, U32(0)), nullptr, 2000));

    // Several requests on one connection are answered in turn.
    const platform::UniqueFd chatty =
        platform::ConnectUnix(pipe, platform::SocketType::kSeqPacket, &err);
    ASSERT_TRUE(chatty.valid());
    // Each answer is exactly 12 bytes: the code, a length of 4 and a u32. They are read in the
    // same order the requests are sent.
    for (const uint32_t code : {kGetVersion, kEnumAudio, kEnumVideo}) {
        const std::vector<uint8_t> request = Message(code, U32(0));
        ASSERT_EQ(::send(chatty.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::vector<uint8_t> answer(64);
        const ssize_t n = ::recv(chatty.get(), answer.data(), answer.size(), 0);
        ASSERT_EQ(n, 12) << code;
        answer.resize(static_cast<size_t>(n));
        EXPECT_TRUE(U32Answer(answer, code)) << code;
    }

    // A second service does not take the pipe away from the first.
    EXPECT_FALSE(devhost::PipeServer::CreatePipe(pipe, &err).valid());
    EXPECT_EQ(err, EADDRINUSE);
    EXPECT_EQ(service.Stop(), 0);
}

// The second service's Run ends without serving, so WaitUntilServing returns false once finished_
// is set. Its result is 1, it logs the pipe creation error once, and it never reports pipe input.
TEST_F(DevhostServiceTest, ASecondServiceOnTheSamePipeReportsAndStops) {
    ServiceThread first(Options());
    ASSERT_TRUE(first.WaitUntilServing());
    ServiceThread second(Options());
    EXPECT_FALSE(second.WaitUntilServing());
    EXPECT_EQ(second.Stop(), 1);
    EXPECT_EQ(second.events().Count("CreateNamedPipeA Error"), 1);
    EXPECT_EQ(second.events().Count("orvo-service-input"), 0);
    EXPECT_TRUE(Call(Message(kGetVersion, U32(0)))) << "the first one still serves";
}

// Needs no service: only ORVO_PIPE_DIR decides where CallNamedPipe looks.
TEST(CallNamedPipeTest, FailuresCarryTheirWindowsCodes) {
    orvo_test::TempDir dir;
    orvo_test::ScopedEnv env("ORVO_PIPE_DIR", dir.path());
    const std::string path = dir.File("orvo_service_pipe");
    uint32_t error = 0;

    // Nobody listening.
    EXPECT_FALSE(Call(Message(kGetVersion, U32(0)), &error, 200));
    EXPECT_EQ(error, 2u);

    {
        // Listening but never accepting: busy until the time-out.
        int err = 0;
        // The socket listens but nothing accepts. The call must fail with 121 near its 300 ms
        // timeout and well under 2 s.
        const platform::UniqueFd busy =
            platform::ListenUnix(path, platform::SocketType::kSeqPacket, 0600, &err);
        ASSERT_TRUE(busy.valid());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Call(Message(kGetVersion, U32(0)), &error, 300));
        EXPECT_EQ(error, 121u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }

    // An answer longer than the buffer.
    ScriptedPipe pipe(path, [](const uint8_t*, size_t, const devhost::ClientIdentity&) {
        return std::vector<uint8_t>(100, 0xAB);
    });
    ASSERT_TRUE(pipe.listening());
    std::vector<uint8_t> answer(50);
    size_t size = 0;
    const std::vector<uint8_t> request = Message(kGetVersion, U32(0));
    EXPECT_FALSE(platform::CallNamedPipe(kPipeName, request.data(), request.size(), answer.data(),
                                         answer.size(), &size, 1000, &error));
    EXPECT_EQ(error, 234u);
    EXPECT_EQ(size, 50u);
    EXPECT_EQ(answer, std::vector<uint8_t>(50, 0xAB));

    // A name that is no pipe name.
    EXPECT_FALSE(platform::CallNamedPipe("\\\\.\\pipe\\..", request.data(), request.size(),
                                         answer.data(), answer.size(), &size, 100, &error));
    EXPECT_EQ(platform::NamedPipeSocketPath("\\\\.\\pipe\\a/b"), "");
    EXPECT_EQ(platform::NamedPipeSocketPath("orvo_service_pipe"), "");
    EXPECT_EQ(platform::NamedPipeSocketPath(kPipeName), dir.path() + "/orvo_service_pipe");
}

// A state folder from an older service, or written by hand: a record that
// is its own parent once made the first enumeration recurse until the stack
// overflowed (the pipe dead, SIGTERM ignored). The service loads what it can
// use, repairs a microphone that lost its endpoint, and answers.
TEST_F(DevhostServiceTest, AHostileStateFolderLeavesTheServiceAnswering) {
    // The records go in state/devices, one .device file each.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir_.File("state/devices"))));
    const auto write = [this](const std::string& name, const std::string& id,
                              const std::string& guid, const std::string& cls,
                              const std::string& hardware_id, const std::string& service,
                              const std::string& parent) {
        // Each record is one JSON object. The doubled backslashes in the arguments become single
        // escaped backslashes in the JSON, so each id decodes to single backslashes.
        std::ofstream(dir_.File("state/devices/" + name))
            << "{\"instance_id\":\"" << id << "\",\"class_guid\":\"" << guid
            << "\",\"class_name\":\"" << cls << "\",\"hardware_id\":\"" << hardware_id
            << "\",\"service\":\"" << service
            << "\",\"friendly_name\":\"\",\"config_flags\":\"0\",\"parent_id\":\"" << parent
            << "\",\"driver_date\":\"0\",\"driver_version\":\"\"}";
    };
    const std::string endpoint = "{c166523c-fe0c-4a94-a586-f1a80cfbbf3e}";
    // LOOP is its own parent, and A and B name each other as parent, giving both a one-record and
    // a two-record cycle.
    write("SWD#MMDEVAPI#LOOP.device", "SWD\\\\MMDEVAPI\\\\LOOP", endpoint, "AudioEndpoint", "", "",
          "SWD\\\\MMDEVAPI\\\\LOOP");
    write("SWD#MMDEVAPI#A.device", "SWD\\\\MMDEVAPI\\\\A", endpoint, "AudioEndpoint", "", "",
          "SWD\\\\MMDEVAPI\\\\B");
    write("SWD#MMDEVAPI#B.device", "SWD\\\\MMDEVAPI\\\\B", endpoint, "AudioEndpoint", "", "",
          "SWD\\\\MMDEVAPI\\\\A");
    // A microphone whose endpoint was never written.
    write("ROOT#MEDIA#0000.device", "ROOT\\\\MEDIA\\\\0000",
          "{4d36e96c-e325-11ce-bfc1-08002be10318}", "MEDIA", "Root\\\\orvo_componentized_audio",
          "orvovad_componentizedaudio", "");

    // The service must start, list only the microphone with no problem code, give it the endpoint
    // name the test expects and a working producer socket, list no camera, and stop with 0.
    ServiceThread service(Options());
    ASSERT_TRUE(service.WaitUntilServing());
    const std::vector<DeviceFields> microphones = ListAudio();
    ASSERT_EQ(microphones.size(), 1u);
    EXPECT_EQ(microphones[0].instance_id, "ROOT\\MEDIA\\0000");
    EXPECT_EQ(microphones[0].problem_code, 0u);
    EXPECT_EQ(microphones[0].endpoint_name, "Orvo Virtual Microphone");
    EXPECT_EQ(microphones[0].endpoint_problem_code, 0u);
    EXPECT_TRUE(DeviceAnswers(kMicrophonePath));
    EXPECT_TRUE(ListVideo().empty());
    EXPECT_EQ(service.Stop(), 0);
}

// orvo-devhost as the process systemd runs: readiness, the pipe, the two
// stop signals and a restart that keeps the devices.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/unix_socket.h"
#include "tests/devhost/devhost_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/vdev/child_process.h"

namespace {

using namespace devhost_test;
using std::chrono::milliseconds;

// ORVO_BIN_DIR is joined to the name by literal concatenation, so the test runs the built program
// as a separate process rather than the in-process service.
const std::string kDevhost = ORVO_BIN_DIR "/orvo-devhost";

// Stands in for systemd's notification socket.
class NotifySocket {
public:
    // Binds a datagram socket at the path that NOTIFY_SOCKET names, so the child's notices arrive
    // here. The address is zero-initialised and strncpy copies at most sizeof - 1 bytes, so an
    // over-long path is cut but still ends in a zero. bound_ records whether bind succeeded, and
    // the test asserts it before trusting Next.
    explicit NotifySocket(const std::string& path) {
        fd_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    bool bound() const { return bound_; }

    // The next notice, or "" when none comes in time.
    std::string Next(milliseconds timeout) {
        // poll returns 1 only when the socket is readable; a timeout (0) and an error (-1) both
        // lead to the empty string.
        pollfd entry{fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1)
            return std::string();
        char buffer[256] = {};
        // Each datagram is one notice, and a notice longer than 256 bytes is cut by recv.
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    platform::UniqueFd fd_;
    bool bound_ = false;
};

class DevhostProcessTest : public ::testing::Test {
protected:
    orvo_test::TempDir dir_;
    orvo_test::ScopedEnv pipe_env_{"ORVO_PIPE_DIR", dir_.File("pipe")};
    orvo_test::ScopedEnv device_env_{"ORVO_DEVICE_ROOT", dir_.File("dev")};
    orvo_test::ScopedEnv state_env_{"ORVO_DEVHOST_STATE", dir_.File("state")};
    orvo_test::ScopedEnv notify_env_{"NOTIFY_SOCKET", dir_.File("notify")};
    // Members are built in declaration order, so dir_ exists before the paths are taken, and
    // notify_ is bound before any test body starts the child, so no READY notice can arrive with
    // nobody listening.
    NotifySocket notify_{dir_.File("notify")};
};

}  // namespace

TEST_F(DevhostProcessTest, ServesUntilSignalledAndKeepsItsDevices) {
    ASSERT_TRUE(notify_.bound());
    const std::string pipe = dir_.File("pipe/orvo_service_pipe");
    // Each signal gets a fresh process over the same folders. The SIGTERM run installs the
    // microphone, and the SIGINT run must find it in the saved state.
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop_signal);
        vdev_test::ChildProcess devhost(kDevhost, {}, dir_.File("devhost"));
        ASSERT_TRUE(devhost.started());
        ASSERT_EQ(notify_.Next(milliseconds(10000)), "READY=1") << devhost.Stderr();

        const auto version = Call(Message(kGetVersion, U32(0)));
        ASSERT_TRUE(version);
        EXPECT_EQ(U32Answer(*version, kGetVersion), 2u);
        if (stop_signal == SIGTERM) {
            const auto installed = Call(Message(
                kInstall, InstallPayload(ShippedAudioInf(), "Root\\orvo_componentized_audio")));
            ASSERT_TRUE(installed);
            EXPECT_EQ(U32Answer(*installed, kInstall), 1u);
        }
        // Installed in the first run, still there and working in the second.
        const std::vector<DeviceFields> microphones = ListAudio();
        ASSERT_EQ(microphones.size(), 1u);
        EXPECT_EQ(microphones[0].instance_id, "ROOT\\MEDIA\\0000");
        EXPECT_EQ(microphones[0].problem_code, 0u);

        // After the signal, the test expects a STOPPING notice, exit code 0 and the pipe socket
        // file removed.
        devhost.Signal(stop_signal);
        EXPECT_EQ(notify_.Next(milliseconds(10000)), "STOPPING=1");
        EXPECT_EQ(devhost.Wait(milliseconds(10000)), 0);
        struct stat info {};
        EXPECT_NE(::stat(pipe.c_str(), &info), 0) << "the pipe socket was left behind";
    }
}

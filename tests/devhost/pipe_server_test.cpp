// The pipe server under load from clients that do not play by the rules:
// idle connections, connections that never read their answers, callers that
// give up before their request is carried out.

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_pipe.h"
#include "platform/unix_socket.h"
#include "tests/devhost/devhost_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace devhost_test;
using std::chrono::milliseconds;

constexpr int kIdleConnections = 200;
constexpr int kNeverReadingConnections = 50;
constexpr int kAttackConnections = kIdleConnections + kNeverReadingConnections;

// The attacking client, in a process of its own (as another user when the
// test runs as root): keeps kIdleConnections connections open that send
// nothing and kNeverReadingConnections that send requests and never read,
// reconnecting whatever the server drops. Writes one byte to `ready_fd` once
// it has made all its connections. Only system calls from here on: the
// process was forked.
[[noreturn]] void RunAttacker(const std::string& path, int ready_fd) {
    if (::geteuid() == 0) {
        constexpr gid_t kNobodyGroup = 65534;
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyGroup) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(3);
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const uint8_t request[] = {0x00, 0x00, 0xAA, 0x55, 0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    int fds[kAttackConnections];
    pollfd entries[kAttackConnections];
    for (int& fd : fds)
        fd = -1;
    int made = 0;
    bool ready = false;
    for (;;) {
        for (int i = 0; i < kAttackConnections; ++i) {
            if (fds[i] < 0) {
                const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                    0) {
                    ::close(fd);
                    continue;
                }
                fds[i] = fd;
                ++made;
            }
            if (i >= kIdleConnections) {
                while (::send(fds[i], request, sizeof(request), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
                }
            }
        }
        if (!ready && made >= kAttackConnections) {
            ready = true;
            (void)!::write(ready_fd, "r", 1);
        }
        for (int i = 0; i < kAttackConnections; ++i)
            entries[i] = pollfd{fds[i], 0, 0};  // hang-ups only
        ::poll(entries, kAttackConnections, 20);
        for (int i = 0; i < kAttackConnections; ++i) {
            if (fds[i] >= 0 && (entries[i].revents & (POLLHUP | POLLERR)) != 0) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
}

class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The attacker may run as another user: it must reach the pipe.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dir_.File("pipe").c_str(), 0755), 0);
    }

    orvo_test::TempDir dir_;
    orvo_test::ScopedEnv pipe_env_{"ORVO_PIPE_DIR", dir_.File("pipe")};
};

}  // namespace

// Before, the server took one client at a time with a 2 s deadline: with 200
// idle connections not one of 14 calls got an answer.
TEST_F(PipeServerTest, IdleAndNeverReadingConnectionsDoNotStarveCallers) {
    int ready_pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe(ready_pipe), 0);
    const std::string path = dir_.File("pipe/orvo_service_pipe");
    // Forked before any thread of the test exists.
    const pid_t attacker = ::fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        ::close(ready_pipe[0]);
        RunAttacker(path, ready_pipe[1]);
    }
    ::close(ready_pipe[1]);
    const platform::UniqueFd ready(ready_pipe[0]);

    devhost::DevhostOptions options;
    options.pipe_path = path;
    options.state_dir = dir_.File("state");
    options.device_root = dir_.File("dev");
    {
        ServiceThread service(options);
        ASSERT_TRUE(service.WaitUntilServing());
        pollfd entry{ready.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 20000), 1) << "the attacker could not connect";

        int answered = 0;
        auto slowest = milliseconds(0);
        constexpr int kCalls = 20;
        const uint32_t codes[] = {kGetVersion, kEnumAudio, kEnumVideo};
        for (int i = 0; i < kCalls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            uint32_t error = 0;
            const uint32_t code = codes[i % 3];
            const auto answer = Call(Message(code, U32(0)), &error, 2000);
            if (answer && U32Answer(*answer, code))
                ++answered;
            else
                ADD_FAILURE() << "call " << i << " failed with " << error;
            slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(
                                            std::chrono::steady_clock::now() - start));
        }
        EXPECT_EQ(answered, kCalls);
        std::printf("[ figures  ] %d of %d calls answered under attack, slowest %lld ms\n",
                    answered, kCalls, static_cast<long long>(slowest.count()));
        EXPECT_EQ(service.Stop(), 0);
    }
    ::kill(attacker, SIGKILL);
    int status = 0;
    ::waitpid(attacker, &status, 0);
    EXPECT_FALSE(WIFEXITED(status)) << "the attacker gave up with " << WEXITSTATUS(status);
}

// Requests are carried out one at a time in the order they arrived, and one
// whose caller has already hung up is not carried out at all (an install
// for a caller that had given up used to add an unwanted device).
TEST_F(PipeServerTest, RequestsRunInArrivalOrderAndNeverForAGoneCaller) {
    const std::string path = dir_.File("pipe/orvo_service_pipe");
    std::mutex mutex;
    std::vector<uint32_t> carried_out;  // guarded by mutex
    std::atomic<bool> first_started{false};
    ScriptedPipe pipe(path,
                      [&](const uint8_t* request, size_t size, const devhost::ClientIdentity&) {
                          const uint32_t tag = size >= 12 ? request[8] : 0xFF;
                          if (tag == 0) {
                              first_started = true;
                              // Keeps the server busy while the other callers line up.
                              std::this_thread::sleep_for(milliseconds(300));
                          }
                          const std::lock_guard<std::mutex> lock(mutex);
                          carried_out.push_back(tag);
                          return Message(kGetVersion, U32(tag));
                      });
    ASSERT_TRUE(pipe.listening());

    std::thread first([&] { EXPECT_TRUE(Call(Message(kGetVersion, U32(0)), nullptr, 2000)); });
    for (int i = 0; i < 2000 && !first_started; ++i)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(first_started);

    // Caller 1 sends and hangs up at once; callers 2 and 3 wait for answers.
    int err = 0;
    {
        const platform::UniqueFd gone =
            platform::ConnectUnix(path, platform::SocketType::kSeqPacket, &err);
        ASSERT_TRUE(gone.valid());
        const std::vector<uint8_t> request = Message(kInstall, U32(1));
        ASSERT_EQ(::send(gone.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    std::vector<platform::UniqueFd> waiting;
    for (uint8_t tag : {2, 3}) {
        waiting.push_back(platform::ConnectUnix(path, platform::SocketType::kSeqPacket, &err));
        ASSERT_TRUE(waiting.back().valid());
        const std::vector<uint8_t> request = Message(kGetVersion, U32(tag));
        ASSERT_EQ(::send(waiting.back().get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    for (size_t i = 0; i < waiting.size(); ++i) {
        std::vector<uint8_t> answer(64);
        pollfd entry{waiting[i].get(), POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 2000), 1);
        const ssize_t n = ::recv(waiting[i].get(), answer.data(), answer.size(), 0);
        ASSERT_EQ(n, 12);
        EXPECT_EQ(answer[8], i + 2);
    }
    first.join();
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(carried_out, (std::vector<uint32_t>{0, 2, 3}));
}

// At the connection limit the connection idle longest makes room, so a
// caller always gets in; connections with requests under way are kept.
TEST_F(PipeServerTest, AtTheLimitTheIdlestConnectionMakesRoom) {
    const std::string path = dir_.File("pipe/orvo_service_pipe");
    RecordingEventSink events;
    int err = 0;
    platform::UniqueFd listener = devhost::PipeServer::CreatePipe(path, &err);
    ASSERT_TRUE(listener.valid());
    constexpr size_t kLimit = 4;
    devhost::PipeServer server(
        std::move(listener),
        [](const uint8_t*, size_t, const devhost::ClientIdentity&) {
            return Message(kGetVersion, U32(2));
        },
        &events, milliseconds(10000), kLimit);
    const platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    std::thread thread([&] { EXPECT_TRUE(server.Run(stop.get())); });

    std::vector<platform::UniqueFd> idle;
    for (size_t i = 0; i < 3 * kLimit; ++i) {
        idle.push_back(platform::ConnectUnix(path, platform::SocketType::kSeqPacket, &err));
        ASSERT_TRUE(idle.back().valid());
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(Call(Message(kGetVersion, U32(0)), nullptr, 2000));
    // The oldest idle ones were closed; the newest are still connected.
    // The server made room before it answered, so the hang-ups are there now.
    const auto closed = [](int fd) {
        pollfd entry{fd, 0, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
    };
    EXPECT_TRUE(closed(idle.front().get()));
    EXPECT_FALSE(closed(idle.back().get()));

    const uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof(one)), 8);
    thread.join();
    EXPECT_LE(server.connections(), kLimit);
}

// One connection cannot keep the service answering it alone: after 16
// requests it is closed and has to connect again like everybody else.
TEST_F(PipeServerTest, AConnectionGetsABoundedNumberOfRequests) {
    const std::string path = dir_.File("pipe/orvo_service_pipe");
    ScriptedPipe pipe(path, [](const uint8_t*, size_t, const devhost::ClientIdentity&) {
        return Message(kGetVersion, U32(2));
    });
    ASSERT_TRUE(pipe.listening());
    int err = 0;
    const platform::UniqueFd chatty =
        platform::ConnectUnix(path, platform::SocketType::kSeqPacket, &err);
    ASSERT_TRUE(chatty.valid());
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        const std::vector<uint8_t> request = Message(kGetVersion, U32(0));
        if (::send(chatty.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
            break;
        uint8_t answer[64];
        pollfd entry{chatty.get(), POLLIN, 0};
        if (::poll(&entry, 1, 2000) != 1 || ::recv(chatty.get(), answer, sizeof(answer), 0) != 12)
            break;
        ++answered;
    }
    EXPECT_EQ(answered, 16);
    EXPECT_TRUE(Call(Message(kGetVersion, U32(0)))) << "a new connection is served";
}

namespace {

int g_stop_fd = -1;

void StopOnAlarm(int) {
    const uint64_t one = 1;
    (void)!::write(g_stop_fd, &one, sizeof(one));
}

}  // namespace

// With no descriptor left a waiting connection cannot be accepted and the
// listener stays readable; the server rests between attempts instead of
// spinning (and reporting) as fast as it can.
TEST_F(PipeServerTest, RunningOutOfDescriptorsDoesNotSpin) {
    const std::string path = dir_.File("pipe/orvo_service_pipe");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int err = 0;
        platform::UniqueFd listener = devhost::PipeServer::CreatePipe(path, &err);
        const platform::UniqueFd waiting =
            platform::ConnectUnix(path, platform::SocketType::kSeqPacket, &err);
        g_stop_fd = ::eventfd(0, EFD_CLOEXEC);
        RecordingEventSink events;
        devhost::PipeServer server(
            std::move(listener),
            [](const uint8_t*, size_t, const devhost::ClientIdentity&) {
                return Message(kGetVersion, U32(2));
            },
            &events, milliseconds(500));
        // Made once while descriptors are left: the sanitizers' type check
        // of the first virtual call needs one.
        static_cast<devhost::IEventSink&>(events).Report(platform::EventType::kSuccess, "-");
        (void)events.Count("-");
        std::signal(SIGALRM, StopOnAlarm);
        const itimerval stop_after{{0, 0}, {0, 500 * 1000}};
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
        if (!waiting.valid() || g_stop_fd < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0 ||
            ::setitimer(ITIMER_REAL, &stop_after, nullptr) != 0) {
            ::_exit(100);
        }
        if (!server.Run(g_stop_fd))
            ::_exit(101);

        // One report per pause of 100 ms, not one per turn of the loop.
        ::_exit(std::min(events.Count("Pipe connect error"), 99));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_GE(WEXITSTATUS(status), 1) << "the failed accept was not reported";
    EXPECT_LE(WEXITSTATUS(status), 10) << "the server retried without resting";
}

/*
 * Tests the polling service that reads 24-byte sync answers from UDP sockets at three levels:
 * CSyncPacket parsing, readClient run directly through DirectPolling, and CPollingWsaPoll with its
 * own thread. Recorder is the observer; it appends each callback under one mutex and notifies a
 * condition variable, so the threaded tests can wait for deliveries made on the polling thread.
 * SocketPair supplies a real loopback client, and FdClient wraps any descriptor to force the error
 * path. The threaded tests also check that adding, removing and destruction wake the polling
 * thread, and that a removed client is released once the current cycle ends.
 */
#include "webcam/transport/polling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/byte_io.h"
#include "platform/net.h"

namespace {

namespace net = platform::net;

// Lays out a tag word, the value 9, the camera time and the packet id, 24 bytes in all, then
// resizes to `size`: a size below 24 cuts into the id, a larger one pads with zeros.
std::vector<uint8_t> Answer(uint64_t packet_id, uint64_t camera_time, size_t size = 24) {
    std::vector<uint8_t> bytes;
    platform::ByteWriter w(&bytes);
    w.WriteU32(0x50524D43);
    w.WriteU32(9);
    w.WriteU64(camera_time);
    w.WriteU64(packet_id);
    bytes.resize(size, 0);
    return bytes;
}

// Callbacks may arrive on the polling thread, so every field is written under `mutex` and waiters
// are woken each time.
class Recorder : public IPollingManager::IObserver {
public:
    void onClientClosed(IPollingManager::IClient& client) override {
        std::lock_guard<std::mutex> lock(mutex);
        closed.push_back(client.descriptor());
        cv.notify_all();
    }
    void onClientError(IPollingManager::IClient& client, int error) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.emplace_back(client.descriptor(), error);
        cv.notify_all();
    }
    void onClientDataReceive(IPollingManager::IClient& client, const CSyncPacket& packet) override {
        std::lock_guard<std::mutex> lock(mutex);
        packet_ids.push_back(packet.packetId());
        receive_times.push_back(packet.receiveTime());
        clients.push_back(&client);
        cv.notify_all();
    }
    // Returns false if fewer than `count` packets have arrived when the timeout ends; the
    // predicate is rechecked under the lock, so spurious wakeups do not count.
    bool WaitPackets(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return packet_ids.size() >= count; });
    }
    std::vector<uint64_t> Packets() {
        std::lock_guard<std::mutex> lock(mutex);
        return packet_ids;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int32_t> closed;
    std::vector<std::pair<int32_t, int>> errors;
    std::vector<uint64_t> packet_ids;
    std::vector<uint64_t> receive_times;
    std::vector<const IPollingManager::IClient*> clients;
};

// readClient on its own, without a polling thread.
class DirectPolling : public CPollingManagerBase {
public:
    using CPollingManagerBase::CPollingManagerBase;
    // Accepts any client without storing it; removeClient only records the pointer, so tests can
    // see whether readClient asked to drop a client.
    bool addClient(std::shared_ptr<IClient>) override { return true; }
    bool removeClient(const IClient* client) override {
        removed.push_back(client);
        return true;
    }
    std::vector<const IClient*> removed;
};

// A pair of connected loopback UDP sockets; `receiver` is non-blocking and
// is what the polling service watches.
struct SocketPair : IPollingManager::IClient {
    // The receiver binds to port 0 on loopback, and LocalAddress reads back the port it was given
    // so the sender can connect to it. Error codes are not checked.
    SocketPair() {
        int err = 0;
        net::SocketAddress a, b;
        net::AddressFromText(net::kAfInet, "127.0.0.1", 0, &a);
        receiver = net::OpenSocket(net::kAfInet, net::kSockDgram, 0, &err);
        sender = net::OpenSocket(net::kAfInet, net::kSockDgram, 0, &err);
        net::Bind(receiver, a, &err);
        net::SetNonBlocking(receiver, &err);
        net::LocalAddress(receiver, &b, &err);
        net::Connect(sender, b, &err);
    }
    ~SocketPair() override {
        net::CloseSocket(receiver);
        net::CloseSocket(sender);
    }
    // The polling service watches only the receiver; the sender exists for the test to write into
    // it.
    int32_t descriptor() const override { return receiver; }
    void Send(const std::vector<uint8_t>& bytes) const {
        int err = 0;
        net::Send(sender, bytes.data(), bytes.size(), &err);
    }
    int receiver = -1;
    int sender = -1;
};

// Any descriptor, for the error path.
struct FdClient : IPollingManager::IClient {
    explicit FdClient(int fd) : fd(fd) {}
    int32_t descriptor() const override { return fd; }
    int fd;
};

// 23 bytes must throw with exactly this message; 24 bytes parse the camera time and packet id, and
// the receive time is the constructor's third argument.
TEST(SyncPacketTest, FewerThan24BytesThrow) {
    const auto bytes = Answer(1, 2);
    try {
        CSyncPacket packet(bytes.data(), 23, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SSyncPacket:: Network Data less then needed");
    }
    const CSyncPacket packet(bytes.data(), bytes.size(), 77);
    EXPECT_EQ(packet.cameraTime(), 2u);
    EXPECT_EQ(packet.packetId(), 1u);
    EXPECT_EQ(packet.receiveTime(), 77u);
}

// All three datagrams are queued before the call, so a single readClient drains them, in order and
// stamped with the one receive time passed in.
TEST(ReadClientTest, DeliversEveryWaitingAnswerInArrivalOrder) {
    SocketPair pair;
    for (uint64_t id = 1; id <= 3; ++id)
        pair.Send(Answer(id, id * 100));
    Recorder recorder;
    DirectPolling polling(&recorder);
    polling.readClient(pair, 4242);
    EXPECT_EQ(recorder.packet_ids, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(recorder.receive_times, (std::vector<uint64_t>{4242, 4242, 4242}));
    EXPECT_TRUE(polling.removed.empty());
}

// Sizes 23 and 25, an all-ones packet id and an empty datagram are all dropped without a callback
// and without removing the client; each uses a fresh socket pair so nothing is left queued for the
// next.
TEST(ReadClientTest, DatagramsOfAnotherSizeOrWithoutIdAreDroppedQuietly) {
    const std::vector<std::vector<uint8_t>> datagrams = {
        Answer(1, 1, 23), Answer(2, 2, 25), Answer(~uint64_t{0}, 3), {}};
    for (const auto& d : datagrams) {
        SocketPair pair;
        pair.Send(d);
        Recorder recorder;
        DirectPolling polling(&recorder);
        polling.readClient(pair, 1);
        EXPECT_TRUE(recorder.packet_ids.empty()) << d.size() << " bytes";
        EXPECT_TRUE(recorder.errors.empty());
        EXPECT_TRUE(recorder.closed.empty());
        EXPECT_TRUE(polling.removed.empty());
    }
}

// recv on a pipe fails with ENOTSOCK, which must reach the observer once as the error number and
// make readClient remove the client.
TEST(ReadClientTest, ReceiveErrorRemovesTheClientAndReportsTheErrorNumber) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    Recorder recorder;
    DirectPolling polling(&recorder);
    FdClient client(fds[0]);
    polling.readClient(client, 1);  // recv on a pipe: not a socket
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0].second, ENOTSOCK);
    EXPECT_EQ(polling.removed, (std::vector<const IPollingManager::IClient*>{&client}));
}

// addClient refuses a second registration and a descriptor of -1, and removeClient returns false
// for a client that is not registered, both before adding and after removing.
TEST(PollingWsaPollTest, PollingThreadReadsRegisteredSockets) {
    auto pair = std::make_shared<SocketPair>();
    Recorder recorder;
    CPollingWsaPoll polling(&recorder);
    EXPECT_FALSE(polling.removeClient(pair.get())) << "not registered yet";
    EXPECT_TRUE(polling.addClient(pair));
    EXPECT_FALSE(polling.addClient(pair)) << "registered twice";
    EXPECT_FALSE(polling.addClient(std::make_shared<FdClient>(-1))) << "nothing to poll";
    pair->Send(Answer(7, 700));
    ASSERT_TRUE(recorder.WaitPackets(1, std::chrono::seconds(5)));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(recorder.packet_ids[0], 7u);
        // A receive time above zero shows the thread stamps deliveries with its own clock.
        EXPECT_GT(recorder.receive_times[0], 0u);
        EXPECT_EQ(recorder.clients[0], pair.get());
    }
    EXPECT_TRUE(polling.removeClient(pair.get()));
    EXPECT_FALSE(polling.removeClient(pair.get()));
}

// With a wait far longer than any test, everything below can only happen
// because adding, removing and destruction wake the polling thread.
TEST(PollingWsaPollTest, ChangesWakeTheThreadInsteadOfWaitingForItsTimeout) {
    // Poll timeout of one hour, so nothing below can finish by waiting for the timeout.
    constexpr int kHourMs = 3600 * 1000;
    Recorder recorder;
    const auto started = std::chrono::steady_clock::now();
    {
        CPollingWsaPoll polling(&recorder, kHourMs);
        auto idle = std::make_shared<SocketPair>();
        // Once the thread is blocked on this idle socket, each later change can only take effect
        // if it wakes the thread.
        ASSERT_TRUE(polling.addClient(idle));  // the thread now waits on this one
        auto first = std::make_shared<SocketPair>();
        first->Send(Answer(1, 10));
        ASSERT_TRUE(polling.addClient(first));
        ASSERT_TRUE(recorder.WaitPackets(1, std::chrono::seconds(10)));

        // After removal returns, the removed socket is nobody's business:
        // its datagram is never reported, while a later one on another is.
        ASSERT_TRUE(polling.removeClient(first.get()));
        first->Send(Answer(2, 20));
        auto second = std::make_shared<SocketPair>();
        ASSERT_TRUE(polling.addClient(second));
        second->Send(Answer(3, 30));
        ASSERT_TRUE(recorder.WaitPackets(2, std::chrono::seconds(10)));
        // The datagram sent to `first` after its removal (id 2) must be missing, while id 3 on
        // `second` arrives.
        EXPECT_EQ(recorder.Packets(), (std::vector<uint64_t>{1, 3}));
    }
    // Sixty seconds against an hour-long wait shows the destructor woke the thread rather than
    // waiting out the poll.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60))
        << "destruction waited for the poll to time out";
}

// The polling thread holds the clients of its current cycle (so their
// descriptors cannot be closed and reused under it), but no longer than that.
TEST(PollingWsaPollTest, RemovedClientIsLetGoOnceTheCycleIsOver) {
    Recorder recorder;
    CPollingWsaPoll polling(&recorder);
    // The weak_ptr watches the client's lifetime without keeping it alive.
    std::weak_ptr<SocketPair> watch;
    {
        auto pair = std::make_shared<SocketPair>();
        watch = pair;
        ASSERT_TRUE(polling.addClient(pair));
        ASSERT_TRUE(polling.removeClient(pair.get()));
    }
    // Once the thread has gone round, nothing holds the client any more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to five seconds for the polling thread's last reference to go away.
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watch.expired()) << "the polling thread kept a removed client";
}

}  // namespace

#include "webcam/transport/polling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/byte_io.h"
#include "platform/net.h"

namespace {

namespace net = platform::net;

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

class Recorder : public IPollingManager::IObserver {
public:
    void onClientClosed(uint16_t fd) override {
        std::lock_guard<std::mutex> lock(mutex);
        closed.push_back(fd);
        cv.notify_all();
    }
    void onClientError(uint16_t fd, int error) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.emplace_back(fd, error);
        cv.notify_all();
    }
    void onClientDataReceive(uint16_t, const CSyncPacket& packet) override {
        std::lock_guard<std::mutex> lock(mutex);
        packet_ids.push_back(packet.packetId());
        receive_times.push_back(packet.receiveTime());
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint16_t> closed;
    std::vector<std::pair<uint16_t, int>> errors;
    std::vector<uint64_t> packet_ids;
    std::vector<uint64_t> receive_times;
};

// readClient on its own, without a polling thread.
class DirectPolling : public CPollingManagerBase {
public:
    using CPollingManagerBase::CPollingManagerBase;
    bool addClient(uint16_t) override { return true; }
    bool removeClient(uint16_t fd) override {
        removed.push_back(fd);
        return true;
    }
    std::vector<uint16_t> removed;
};

// A pair of connected loopback UDP sockets; `receiver` is non-blocking.
struct SocketPair {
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
    ~SocketPair() {
        net::CloseSocket(receiver);
        net::CloseSocket(sender);
    }
    void Send(const std::vector<uint8_t>& bytes) const {
        int err = 0;
        net::Send(sender, bytes.data(), bytes.size(), &err);
    }
    int receiver = -1;
    int sender = -1;
};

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

TEST(ReadClientTest, DeliversEveryWaitingAnswerInArrivalOrder) {
    SocketPair pair;
    for (uint64_t id = 1; id <= 3; ++id)
        pair.Send(Answer(id, id * 100));
    Recorder recorder;
    DirectPolling polling(&recorder);
    polling.readClient(static_cast<uint16_t>(pair.receiver), 4242);
    EXPECT_EQ(recorder.packet_ids, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(recorder.receive_times, (std::vector<uint64_t>{4242, 4242, 4242}));
    EXPECT_TRUE(polling.removed.empty());
}

TEST(ReadClientTest, DatagramsOfAnotherSizeOrWithoutIdAreDroppedQuietly) {
    const std::vector<std::vector<uint8_t>> datagrams = {
        Answer(1, 1, 23), Answer(2, 2, 25), Answer(~uint64_t{0}, 3), {}};
    for (const auto& d : datagrams) {
        SocketPair pair;
        pair.Send(d);
        Recorder recorder;
        DirectPolling polling(&recorder);
        polling.readClient(static_cast<uint16_t>(pair.receiver), 1);
        EXPECT_TRUE(recorder.packet_ids.empty()) << d.size() << " bytes";
        EXPECT_TRUE(recorder.errors.empty());
        EXPECT_TRUE(recorder.closed.empty());
        EXPECT_TRUE(polling.removed.empty());
    }
}

TEST(ReadClientTest, ReceiveErrorRemovesTheClientAndReportsTheErrorNumber) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    Recorder recorder;
    DirectPolling polling(&recorder);
    polling.readClient(static_cast<uint16_t>(fds[0]), 1);  // recv on a pipe: not a socket
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0].second, ENOTSOCK);
    EXPECT_EQ(polling.removed, (std::vector<uint16_t>{static_cast<uint16_t>(fds[0])}));
}

TEST(PollingWsaPollTest, PollingThreadReadsRegisteredSockets) {
    SocketPair pair;
    Recorder recorder;
    CPollingWsaPoll polling(&recorder);
    const auto fd = static_cast<uint16_t>(pair.receiver);
    EXPECT_FALSE(polling.removeClient(fd)) << "not registered yet";
    EXPECT_TRUE(polling.addClient(fd));
    pair.Send(Answer(7, 700));
    {
        std::unique_lock<std::mutex> lock(recorder.mutex);
        ASSERT_TRUE(recorder.cv.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return !recorder.packet_ids.empty(); }));
        EXPECT_EQ(recorder.packet_ids[0], 7u);
        EXPECT_GT(recorder.receive_times[0], 0u);
    }
    EXPECT_TRUE(polling.removeClient(fd));
    EXPECT_FALSE(polling.removeClient(fd));
}

}  // namespace

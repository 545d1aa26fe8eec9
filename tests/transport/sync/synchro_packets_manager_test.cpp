/*
 * Exercises the clock-sync path over loopback. CSynchroPacketsManager sends requests on each added
 * input, a camera simulator or a hand-built UDP responder answers, and Recorder collects the
 * observer callbacks for the tests to inspect. Pure checks cover the round-trip verdict and the
 * request bytes. The socket tests cover pacing, the round-trip limit, rejection of stray or
 * repeated answers, local port reuse and a refused peer. Recorder guards its lists with one mutex
 * and notifies on every callback, so a test thread blocked in WaitReady or WaitDisconnected wakes
 * as soon as its condition holds.
 */
#include "webcam/transport/clock/synchro_packets_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/byte_io.h"
#include "platform/net.h"
#include "tools/camera-sim/sync/sync_responder.h"

namespace {

namespace net = platform::net;
using namespace std::chrono_literals;
using transport::JudgeRoundTrip;
using transport::RoundTripVerdict;

// One onSynchroPacketReady call as recorded: the input, the camera's clock reading, and the host
// times in ns of the request and of the answer, which the tests require to be ordered request
// first.
struct Ready {
    uint16_t input_id;
    uint64_t camera_ticks;
    int64_t request_ns;
    int64_t response_ns;
};

class Recorder : public SynchroPacketsManagerObserver {
public:
    void onSynchroInputError(uint16_t input_id, int error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.emplace_back(input_id, error);
        cv_.notify_all();
    }
    void onSynchroInputDisconnected(uint16_t input_id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        disconnected_.push_back(input_id);
        cv_.notify_all();
    }
    void onSynchroPacketReady(uint16_t input_id, uint64_t camera_ticks, int64_t request_ns,
                              int64_t response_ns) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.push_back({input_id, camera_ticks, request_ns, response_ns});
        cv_.notify_all();
    }

    // Blocks until at least count samples have arrived or the timeout passes, then returns a copy
    // of all samples either way, so the caller checks the size to tell which happened. With count
    // 0 the predicate holds at once, which gives a snapshot without waiting.
    std::vector<Ready> WaitReady(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return ready_.size() >= count; });
        return ready_;
    }
    // Works like WaitReady for disconnects: it returns as soon as any input has disconnected, or
    // on timeout with a possibly empty list.
    std::vector<uint16_t> WaitDisconnected(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return !disconnected_.empty(); });
        return disconnected_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Ready> ready_;
    std::vector<std::pair<uint16_t, int>> errors_;
    std::vector<uint16_t> disconnected_;
};

// With a limit of 12 the round trip is compared in whole milliseconds: 12'999'999 ns counts as 12
// ms and passes, while 13'000'000 ns is 13 ms and is too long. A response stamped earlier than its
// request is kNegative whatever the size of the gap.
TEST(SyncRoundTripTest, LimitComparesWholeMilliseconds) {
    struct Case {
        int64_t request_ns;
        int64_t response_ns;
        RoundTripVerdict verdict;
    };
    const Case cases[] = {
        {1'000'000'000, 1'000'000'000, RoundTripVerdict::kDeliver},
        {1'000'000'000, 1'012'900'000, RoundTripVerdict::kDeliver},  // 12.9 ms counts as 12
        {1'000'000'000, 1'012'999'999, RoundTripVerdict::kDeliver},
        {1'000'000'000, 1'013'000'000, RoundTripVerdict::kTooLong},
        {1'000'000'000, 999'500'000, RoundTripVerdict::kNegative},  // stamped before sending
        {1'000'000'000, 990'000'000, RoundTripVerdict::kNegative},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JudgeRoundTrip(c.request_ns, c.response_ns, 12), c.verdict)
            << "round trip " << (c.response_ns - c.request_ns) << " ns";
    }
}

// The request is 16 bytes: magic, session id and packet id, each field stored least significant
// byte first, so 0x12345678 becomes 78 56 34 12.
TEST(SyncRequestTest, WireBytes) {
    constexpr uint8_t kRequest[] = {
        0x43, 0x4D, 0x52, 0x50,                          // "CMRP"
        0x78, 0x56, 0x34, 0x12,                          // sync session id
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // packet id
    };
    EXPECT_EQ(CSyncInput::BuildRequest(0x12345678, 0x0102030405060708),
              std::vector<uint8_t>(std::begin(kRequest), std::end(kRequest)));
}

// The simulated clock has an offset and a 100 ppm drift, so a sample can only be checked through
// the simulator's own CameraTicksAt mapping, not against host time directly.
TEST(SynchroPacketsManagerTest, DeliversSamplesOfTheSimulatedCamera) {
    camera_sim::SyncResponderOptions options;
    options.offset_ticks = 123'456'789;
    options.drift_ppm = 100.0;
    camera_sim::SyncResponder camera(options);
    Recorder recorder;
    constexpr int64_t kIntervalMs = 25;
    CSynchroPacketsManager manager(&recorder, CSynchroPacketsManager::HostClockNs(), kIntervalMs);
    manager.addInput("127.0.0.1", "127.0.0.1", 0, camera.port(), 0x55, 3, 12, "Test");

    // Past the 20 eager requests the one input is still the least recently
    // served, so the pace stays the same.
    const auto ready = recorder.WaitReady(23, 6s);
    // 23 samples are needed because the gap check below reads ready[22]; 6 s leaves ample room at
    // 25 ms per request.
    ASSERT_GE(ready.size(), 23u);
    for (const Ready& r : ready) {
        EXPECT_EQ(r.input_id, 3);
        ASSERT_LE(r.request_ns, r.response_ns);
        // The camera read its clock between sending and receiving.
        EXPECT_GE(static_cast<int64_t>(r.camera_ticks), camera.CameraTicksAt(r.request_ns));
        EXPECT_LE(static_cast<int64_t>(r.camera_ticks), camera.CameraTicksAt(r.response_ns));
    }
    // i = 1 measures the 2nd to 3rd request, inside the eager phase, and i = 21 measures the 22nd
    // to 23rd, after it. At a 25 ms interval each gap must lie in [20 ms, 200 ms).
    for (const size_t i : {size_t{1}, size_t{21}}) {
        const int64_t gap_ns = ready[i + 1].request_ns - ready[i].request_ns;
        EXPECT_GE(gap_ns, (kIntervalMs - 5) * 1'000'000) << "after request " << i + 1;
        EXPECT_LT(gap_ns, 8 * kIntervalMs * 1'000'000) << "after request " << i + 1;
    }
}

// Every answer is delayed (delay_fraction 1.0) by exactly delay_us, since min and max are equal.
// 13 ms exceeds the 12 given to addInput and must be dropped, while 9 ms is within it and must
// arrive.
TEST(SynchroPacketsManagerTest, AnswersBeyondTheRoundTripLimitAreDropped) {
    struct Case {
        int64_t delay_us;
        bool delivered;
    };
    for (const Case c : {Case{13'000, false}, Case{9'000, true}}) {
        SCOPED_TRACE(c.delay_us);
        camera_sim::SyncResponderOptions options;
        options.delay_fraction = 1.0;
        options.delay_min_us = c.delay_us;
        options.delay_max_us = c.delay_us;
        camera_sim::SyncResponder camera(options);
        Recorder recorder;
        CSynchroPacketsManager manager(&recorder);
        manager.addInput("127.0.0.1", "127.0.0.1", 0, camera.port(), 1, 0, 12, "Test");
        if (c.delivered) {
            EXPECT_FALSE(recorder.WaitReady(1, 2s).empty());
        } else {
            EXPECT_TRUE(recorder.WaitReady(1, 600ms).empty());
            // answersSent shows the camera did reply, so the empty result comes from dropping
            // answers, not from silence.
            EXPECT_GE(camera.answersSent(), 3u);
        }
    }
}

// A camera that answers each request with an unknown identifier, an invalid
// camera time, a wrong magic, another sync session, the genuine answer and a
// repeat, in that order. Only the genuine answers carry camera ticks that
// are a multiple of 10.
class MisbehavingCamera {
public:
    // Binds a UDP socket to port 0 on loopback, reads back the port the system chose, and only
    // then starts the answering thread, so port() is valid before any request can arrive.
    MisbehavingCamera() {
        int err = 0;
        net::SocketAddress local;
        net::AddressFromText(net::kAfInet, "127.0.0.1", 0, &local);
        fd_ = net::OpenSocket(net::kAfInet, net::kSockDgram, 0, &err);
        net::Bind(fd_, local, &err);
        net::LocalAddress(fd_, &local, &err);
        port_ = net::AddressPort(local);
        thread_ = std::thread([this] { Run(); });
    }
    // stop_ is set and the thread joined before the socket closes, so Run never waits on or reads
    // from a closed descriptor.
    ~MisbehavingCamera() {
        stop_ = true;
        thread_.join();
        net::CloseSocket(fd_);
    }
    uint16_t port() const { return port_; }
    // Returns a copy of the packet ids answered so far, taken under the same lock Run writes with.
    std::set<uint64_t> Answered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answered_;
    }

    // Caps how many distinct requests get answers, so the test has a fixed count to wait for;
    // later requests are read and ignored.
    static constexpr size_t kAnswerLimit = 5;
    static constexpr uint32_t kMagic = 0x50524D43;  // "CMRP"
    static constexpr uint32_t kSession = 1;

private:
    // Waits at most 20 ms per pass, so stop_ is noticed within about that time. Only 16-byte
    // datagrams, the size of a request, are taken, and the packet id is read from the 8 bytes
    // after magic and session. Once kAnswerLimit ids are recorded, new ids get no reply; a
    // repeated id does not grow the set.
    void Run() {
        uint8_t buffer[64];
        while (!stop_) {
            int err = 0;
            if (net::WaitReadable(fd_, 20, &err) <= 0)
                continue;
            net::SocketAddress from;
            const int64_t n = net::RecvFrom(fd_, buffer, sizeof(buffer), &from, &err);
            if (n != 16)
                continue;
            platform::ByteReader reader(buffer, 16);
            uint64_t id = 0;
            reader.Skip(8);
            reader.ReadU64(&id);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (answered_.size() >= kAnswerLimit)
                    continue;
                answered_.insert(id);
            }
            // Of the six replies only id * 10 is well formed for this session and sent first. None
            // of the other camera times is a multiple of 10, and id + 1'000'000 names a request
            // that was never sent.
            Send(from, id + 1'000'000, 777);
            Send(from, id, ~uint64_t{0});
            Send(from, id, id * 10 + 1, 0x50524D44);
            Send(from, id, id * 10 + 2, kMagic, kSession + 1);
            Send(from, id, id * 10);
            Send(from, id, id * 10 + 5);
        }
    }
    // Lays out a 24-byte answer as magic, session, camera ticks and packet id, in that order; the
    // defaults give a well-formed answer for kSession.
    void Send(const net::SocketAddress& to, uint64_t id, uint64_t camera_ticks,
              uint32_t magic = kMagic, uint32_t session = kSession) {
        std::vector<uint8_t> bytes;
        platform::ByteWriter w(&bytes);
        w.WriteU32(magic);
        w.WriteU32(session);
        w.WriteU64(camera_ticks);
        w.WriteU64(id);
        int err = 0;
        net::SendTo(fd_, bytes.data(), bytes.size(), to, &err);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<uint64_t> answered_;
    std::thread thread_;
};

// After the answered requests come back, another 300 ms lets any late stray reply be recorded
// before the final snapshot. There must be exactly one sample per answered id, each with ticks
// divisible by 10, and ticks / 10 must recover exactly the set of answered ids.
TEST(SynchroPacketsManagerTest, OnlyTheFirstValidAnswerToASentRequestCounts) {
    MisbehavingCamera camera;
    Recorder recorder;
    CSynchroPacketsManager manager(&recorder);
    manager.addInput("127.0.0.1", "127.0.0.1", 0, camera.port(), MisbehavingCamera::kSession, 0, 12,
                     "Test");
    auto ready = recorder.WaitReady(MisbehavingCamera::kAnswerLimit, 3s);
    std::this_thread::sleep_for(300ms);  // room for anything that should not come
    ready = recorder.WaitReady(0, 0ms);
    const std::set<uint64_t> answered = camera.Answered();
    ASSERT_EQ(answered.size(), MisbehavingCamera::kAnswerLimit);
    std::set<uint64_t> seen;
    for (const Ready& r : ready) {
        EXPECT_EQ(r.camera_ticks % 10, 0u) << "a foreign, repeated or unknown answer got through";
        seen.insert(r.camera_ticks / 10);
    }
    EXPECT_EQ(ready.size(), answered.size());
    EXPECT_EQ(seen, answered);
}

// Address reuse must be asked for before bind to mean anything: a second
// input on the same local port (a restarted session whose old socket is not
// gone yet) then binds too.
TEST(SyncInputTest, TwoInputsCanShareALocalPort) {
    // Opening a probe socket, binding it to port 0 and closing it yields a port the system just
    // handed out that is now free for both inputs.
    int err = 0;
    net::SocketAddress local;
    net::AddressFromText(net::kAfInet, "127.0.0.1", 0, &local);
    const int probe = net::OpenSocket(net::kAfInet, net::kSockDgram, 0, &err);
    net::Bind(probe, local, &err);
    net::LocalAddress(probe, &local, &err);
    net::CloseSocket(probe);
    const uint16_t port = net::AddressPort(local);

    CSyncInput first(0, "127.0.0.1", "127.0.0.1", port, 9, 1, 12, "Test");
    CSyncInput second(1, "127.0.0.1", "127.0.0.1", port, 9, 1, 12, "Test");
    // A descriptor of zero or more is taken as the sign that the socket opened and bound.
    EXPECT_GE(first.descriptor(), 0);
    EXPECT_GE(second.descriptor(), 0) << "the second bind was refused";
}

// The socket error shows in the poll as a broken descriptor, which ends the
// input: no more requests go out on it.
TEST(SynchroPacketsManagerTest, RefusedPeerEndsTheInput) {
    // A port nobody listens on: loopback answers with "port unreachable".
    int err = 0;
    net::SocketAddress local;
    net::AddressFromText(net::kAfInet, "127.0.0.1", 0, &local);
    const int probe = net::OpenSocket(net::kAfInet, net::kSockDgram, 0, &err);
    net::Bind(probe, local, &err);
    net::LocalAddress(probe, &local, &err);
    net::CloseSocket(probe);

    Recorder recorder;
    CSynchroPacketsManager manager(&recorder);
    // Input id 7 is what the disconnect callback must report.
    manager.addInput("127.0.0.1", "127.0.0.1", 0, net::AddressPort(local), 1, 7, 12, "Test");
    const auto disconnected = recorder.WaitDisconnected(2s);
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected.front(), 7);
    // The refused input must never have produced a sample.
    EXPECT_TRUE(recorder.WaitReady(0, 0ms).empty());
}

}  // namespace

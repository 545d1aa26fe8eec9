// Cost of the MVTP receive path per datagram at the 2160p rate (14 Mbit/s,
// about 1,250 datagrams of 1,400 bytes a second) with 5% loss, beside a bare
// blocking recv loop on the same socket type fed by the same simulated camera.
//
// Both real-time runs measure the CPU time the receiving thread spent (the
// kernel's per-thread schedstat, syscalls and wake-ups included) divided by
// the datagrams it took in. The receiver run also counts the allocations its
// receive thread makes. A third, in-process run times the protocol core
// alone on a recorded datagram sequence.
//
// The ratio is printed at the end; nothing here asserts on time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/net.h"
#include "platform/thread_name.h"
#include "tools/camera-sim/mvtp/mvtp_sender.h"
#include "webcam/transport/mvtp_protocol.h"
#include "webcam/transport/udp_receiver.h"

// ---- allocations of one watched thread ----------------------------------

namespace {
// Thread id whose allocations are counted; 0 means no thread is watched. The receiver benchmark
// sets it only for its measuring window.
std::atomic<uint64_t> g_watched_tid{0};
std::atomic<uint64_t> g_watched_allocations{0};
// Each thread caches its own id on its first allocation, so later allocations skip the
// `CurrentThreadId` call.
thread_local uint64_t t_tid = 0;

void CountAllocation() {
    if (t_tid == 0)
        t_tid = platform::CurrentThreadId();
    // Relaxed loads and adds suffice because only a total is read, after the watching window has
    // been closed.
    if (t_tid == g_watched_tid.load(std::memory_order_relaxed)) {
        g_watched_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

// A zero-byte request is raised to one byte so `malloc` returns a real pointer. A null result
// throws `std::bad_alloc`, as `operator new` must.
void* Allocate(size_t size) {
    CountAllocation();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
}  // namespace

// Replacing the global scalar and array `operator new` sends every such allocation in the process
// through the per-thread counter.
void* operator new(size_t size) {
    return Allocate(size);
}
void* operator new[](size_t size) {
    return Allocate(size);
}
// Every replaced `new` allocates with `malloc`, so each delete form, sized or not, releases with
// `free` and ignores the size.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

namespace net = platform::net;
using Clock = std::chrono::steady_clock;

constexpr size_t kDatagramBytes = 1400;
constexpr uint32_t kFrameBytes = 56000;  // with one 100 kB key frame a second: ~14 Mbit/s
constexpr uint32_t kKeyFrameBytes = 100000;
// Fraction of datagrams the simulated camera drops. `RecordTraffic` uses the same rate to choose
// which datagrams arrive late.
constexpr double kLoss = 0.05;
constexpr auto kWarmUp = std::chrono::seconds(1);
// The real-time runs skip the first second, which covers connecting and starting the streams. They
// then measure for four seconds, the "runs of 4 s" that main prints.
constexpr auto kMeasure = std::chrono::seconds(4);

// CPU time a thread of this process has used, in ns (schedstat's first field).
uint64_t ThreadCpuNs(uint64_t tid) {
    // The first field of `schedstat` is the thread's time on a CPU in nanoseconds. If the file
    // cannot be read, the result stays 0.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

// The kernel keeps 15 characters of a thread name.
uint64_t FindThread(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        std::getline(comm, line);
        // The kernel shortens names to 15 characters, so the search name is cut to match. For
        // example, "UDPReceiverThread" is found as "UDPReceiverThre". The first matching task
        // wins, and 0 means none matched.
        if (line == name.substr(0, 15))
            return std::stoull(entry.path().filename().string());
    }
    return 0;
}

// One repetition's figures. The bare loop fills only the first two fields.
struct Result {
    double ns_per_datagram = 0;
    double datagrams = 0;
    double allocations_per_datagram = 0;
    double allocations_per_frame = 0;
};
// One entry per repetition; the summary compares medians.
std::vector<Result> g_bare;
std::vector<Result> g_receiver;

// Sorts the chosen field across repetitions and takes the element at `size / 2`. With the three
// repetitions registered below, that is the middle value. With an even count it is the upper
// middle one, not an average. With no results it gives 0.
double MedianOf(const std::vector<Result>& results, double Result::*field) {
    std::vector<double> values;
    for (const Result& r : results)
        values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// ---- the simulated camera both runs receive from -----------------------

camera_sim::MvtpSenderOptions CameraOptions() {
    // The camera drops outgoing datagrams at `kLoss` and leaves incoming ones alone, so both
    // real-time runs receive the same kind of lossy stream.
    camera_sim::MvtpSenderOptions o;
    o.protocol_mode = 1;
    o.statistics_flag = 1;
    o.loss_rate = kLoss;
    o.impair_incoming = false;
    o.synthetic.key_frame_bytes = kKeyFrameBytes;
    o.synthetic.frame_bytes = kFrameBytes;
    o.synthetic.key_interval = 30;
    o.synthetic.audio_frame_bytes = 400;
    o.max_datagram_bytes = kDatagramBytes;
    return o;
}

// ---- bare loop -----------------------------------------------------------

// A blocking recv loop on a connected UDP socket, fed by the same simulated
// camera. It answers only what makes the camera send (the connect reply and
// the session starts) and asks for nothing again.
void BM_BareRecvLoop(benchmark::State& state) {
    // Each repetition builds its own camera, socket and thread, so nothing carries over between
    // the three repetitions.
    for (auto _ : state) {
        camera_sim::CMvtpSender camera(CameraOptions());
        int err = 0;
        net::SocketAddress local, remote;
        net::AddressFromText(net::kAfInet, "127.0.0.1", 0, &local);
        net::AddressFromText(net::kAfInet, "127.0.0.1", camera.port(), &remote);
        const int fd = net::OpenSocket(net::kAfInet, net::kSockDgram, net::kIpprotoUdp, &err);
        net::Bind(fd, local, &err);
        // Connecting the UDP socket makes plain `Send` and `Recv` talk only to the camera's port.
        net::Connect(fd, remote, &err);
        // One fixed 70-byte request, with the given head and zeros after it, is sent once to start
        // the camera sending. Nothing lost is ever asked for again.
        std::vector<uint8_t> request(70, 0);
        const uint8_t head[] = {0, 68, 0xF7, 0xFF, 0x01, 0x00, 'U', 'D', 'P', '1', 1};
        std::copy(std::begin(head), std::end(head), request.begin());
        net::Send(fd, request.data(), request.size(), &err);

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> received{0};
        std::atomic<uint64_t> tid{0};
        // The thread publishes its id so the main thread can read its `schedstat`.
        std::thread loop([&] {
            platform::SetCurrentThreadName("bench-bare-recv");
            tid = platform::CurrentThreadId();
            std::vector<uint8_t> b(2048);
            int e = 0;
            while (!stop.load()) {
                // `Recv` blocks until a datagram arrives. Results under two bytes, including
                // errors, are skipped and not counted.
                const int64_t n = net::Recv(fd, b.data(), b.size(), &e);
                if (n < 2)
                    continue;
                ++received;
                // The low five bits of the first byte select the reply. Type 1 gets a fixed
                // two-byte answer. Type 4, when at least ten bytes arrived, gets a six-byte
                // answer: the first byte with its top bit cleared, then 4, then bytes 6 to 9
                // echoed.
                const uint8_t type = b[0] & 0x1F;
                if (type == 1) {
                    const uint8_t ack[] = {0x01, 0x00};
                    net::Send(fd, ack, sizeof(ack), &e);
                } else if (type == 4 && n >= 10) {
                    const uint8_t ack[] = {
                        static_cast<uint8_t>(b[0] & 0x7F), 4, b[6], b[7], b[8], b[9]};
                    net::Send(fd, ack, sizeof(ack), &e);
                }
            }
        });
        std::this_thread::sleep_for(kWarmUp);
        // Both counters are taken after the warm-up, so connecting and start-up fall outside the
        // measured CPU time and datagram count.
        const uint64_t cpu0 = ThreadCpuNs(tid), n0 = received;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(kMeasure);
        const uint64_t cpu1 = ThreadCpuNs(tid), n1 = received;
        // With manual timing, the reported time is the measured window's wall time, not the whole
        // iteration.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        stop = true;
        loop.join();  // the camera keeps sending, so the loop wakes to see the flag
        net::CloseSocket(fd);

        Result r;
        r.datagrams = static_cast<double>(n1 - n0);
        // CPU time over datagrams received in the window. For example, about 5,000 datagrams in 4
        // s with 50 ms of CPU gives 10,000 ns per datagram.
        r.ns_per_datagram = static_cast<double>(cpu1 - cpu0) / r.datagrams;
        g_bare.push_back(r);
        state.counters["ns_per_datagram"] = r.ns_per_datagram;
        state.counters["datagrams"] = r.datagrams;
    }
}

// ---- the receiver against the simulated camera ---------------------------

class CountingObserver : public IMediaReceiverObserver {
public:
    // Only the number of delivered video and audio frames matters here; the other callbacks do
    // nothing.
    void OnConnect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t) override {}
    void OnVideoPacket(const std::shared_ptr<IEncodedFrame>&, uint32_t) override { ++video; }
    void OnAudioPacket(const std::shared_ptr<IEncodedFrame>&, uint32_t) override { ++audio; }
    void OnDidFailWithError(const std::string&, int32_t) override {}
    void OnStatistics(const MediaReceiverStatistics&) override {}
    std::atomic<uint64_t> video{0};
    std::atomic<uint64_t> audio{0};
};

void BM_ReceiverThread(benchmark::State& state) {
    for (auto _ : state) {
        camera_sim::CMvtpSender camera(CameraOptions());
        CountingObserver observer;
        // The receiver runs its own thread, named "UDPReceiverThread", which `FindThread` locates
        // after the warm-up.
        CUDPReceiver receiver(&observer, "127.0.0.1", "127.0.0.1", camera.port());
        std::this_thread::sleep_for(kWarmUp);
        const uint64_t tid = FindThread("UDPReceiverThread");

        const uint64_t cpu0 = ThreadCpuNs(tid);
        const uint64_t n0 = receiver.transportCounters().packets_received;
        const uint64_t f0 = observer.video + observer.audio;
        // The counter is zeroed before the thread is watched, and watching stops before the CPU
        // time and counters are read again. This keeps start-up and the measuring code out of the
        // count.
        g_watched_allocations = 0;
        g_watched_tid = tid;
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(kMeasure);
        g_watched_tid = 0;
        const uint64_t cpu1 = ThreadCpuNs(tid);
        const uint64_t n1 = receiver.transportCounters().packets_received;
        const uint64_t f1 = observer.video + observer.audio;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());

        Result r;
        r.datagrams = static_cast<double>(n1 - n0);
        r.ns_per_datagram = static_cast<double>(cpu1 - cpu0) / r.datagrams;
        const double allocations = static_cast<double>(g_watched_allocations.load());
        r.allocations_per_datagram = allocations / r.datagrams;
        // Divides by video plus audio frames delivered in the same window, so the figure covers
        // allocations for frame buffers as well as per-datagram work.
        r.allocations_per_frame = allocations / static_cast<double>(f1 - f0);
        g_receiver.push_back(r);
        state.counters["ns_per_datagram"] = r.ns_per_datagram;
        state.counters["datagrams"] = r.datagrams;
        state.counters["allocs_per_datagram"] = r.allocations_per_datagram;
        state.counters["allocs_per_frame"] = r.allocations_per_frame;
    }
}

// ---- the protocol core alone ---------------------------------------------

void Put(std::vector<uint8_t>* out, uint64_t value, unsigned width) {
    // Writes the lowest `width` bytes of `value`, least significant first.
    for (unsigned i = 0; i < width; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> Numbered(uint8_t type, uint8_t stream_bits, uint64_t packet,
                              const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    // The first byte holds the type in its low five bits, `stream_bits` from bit 5, and the top
    // bit set. A 4-byte packet number and a 2-byte payload length follow, then the payload.
    out.push_back(static_cast<uint8_t>(type | (stream_bits << 5) | 0x80));
    Put(&out, packet, 4);
    Put(&out, payload.size(), 2);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Two seconds of 2160p video, 5% of it arriving 8 datagrams late as resends.
std::vector<std::vector<uint8_t>> RecordTraffic() {
    std::vector<std::vector<uint8_t>> sent;
    uint64_t packet = 1, fragment = 0;
    // Frames 0 and 30 are key frames of `kKeyFrameBytes`; the other 58 are `kFrameBytes`.
    for (uint64_t f = 0; f < 60; ++f) {
        const uint32_t size = f % 30 == 0 ? kKeyFrameBytes : kFrameBytes;
        // The first datagram of a frame carries `head_room` bytes of it and each later one up to
        // `tail_room`. For example, a 56,000-byte frame takes 1 + ceil(54,628 / 1,389) = 41
        // datagrams and a 100,000-byte key frame 1 + 72 = 73, so 2,524 datagrams in all.
        const size_t head_room = kDatagramBytes - 28, tail_room = kDatagramBytes - 11;
        std::vector<uint8_t> body;
        // The head body holds the frame index, the index times 1001, the frame size, and a
        // fragment number. That fragment number keeps counting across frames.
        Put(&body, f, 4);
        Put(&body, f * 1001, 8);
        Put(&body, size, 3);
        Put(&body, fragment++, 4);
        body.resize(body.size() + head_room, 0x11);
        sent.push_back(Numbered(f % 30 == 0 ? 13 : 9, 2, packet++, body));
        for (size_t at = head_room; at < size; at += tail_room) {
            body.clear();
            Put(&body, fragment++, 4);
            body.resize(body.size() + std::min(tail_room, size - at), 0x22);
            sent.push_back(Numbered(10, 0, packet++, body));
        }
    }
    // A fixed seed makes the same datagrams late in every run, so repetitions parse identical
    // input.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::vector<uint8_t>> arrived;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> late;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (unit(random) < kLoss) {
            // A dropped datagram is held with index i + 8 and appended right after datagram i + 8.
            // Because indices only grow, the front of `late` is always the next one due.
            late.emplace_back(i + 8, sent[i]);
        } else {
            arrived.push_back(sent[i]);
        }
        while (!late.empty() && late.front().first <= i) {
            arrived.push_back(late.front().second);
            late.erase(late.begin());
        }
    }
    // Datagrams due past the end of the sequence are appended last, in order.
    for (auto& l : late)
        arrived.push_back(l.second);
    return arrived;
}

void BM_ProtocolCore(benchmark::State& state) {
    const auto traffic = RecordTraffic();
    std::vector<uint8_t> connect = {0x01, 0x0C};
    Put(&connect, 0x200, 4);
    Put(&connect, 0x31504455, 4);
    Put(&connect, 1, 4);
    std::vector<uint8_t> session = {0x04, 16};
    Put(&session, 1, 4);
    Put(&session, 0x51, 4);
    Put(&session, 0, 8);
    std::vector<mvtp::FinishedFrame> video, audio;
    video.reserve(256);
    std::vector<uint8_t> out(mvtp::kMaxOutgoingDatagram);
    size_t delivered = 0;
    for (auto _ : state) {
        // Building the protocol and feeding it the connect and session datagrams happen with
        // timing paused, so only the traffic loop is measured.
        state.PauseTiming();
        auto protocol = std::make_unique<mvtp::ReceiverProtocol>("MVTP:UDPReceiver",
                                                                 mvtp::kDefaultReceiverParameters);
        int64_t now = 1000000000;
        mvtp::ReceiverProtocol::Events events;
        protocol->ParseDatagram(connect.data(), connect.size(), now, &events);
        protocol->ParseDatagram(session.data(), session.size(), now, &events);
        state.ResumeTiming();
        for (size_t i = 0; i < traffic.size(); ++i) {
            // Receive times start at 1 s and advance 0.8 ms per datagram, i.e. 1,250 datagrams a
            // second, the rate in the real-time runs.
            now += 800000;  // 1,250 a second
            protocol->ParseDatagram(traffic[i].data(), traffic[i].size(), now, &events);
            // After every eighth datagram the output, datagram building, housekeeping and frame
            // collection run once. Frames finished so far are counted and the video vector is
            // emptied for reuse.
            if (i % 8 == 7) {  // a cycle per burst of eight
                protocol->RunOutput(now);
                benchmark::DoNotOptimize(protocol->BuildDatagram(now, out.data()));
                protocol->Housekeeping(now);
                protocol->TakeFinished(&video, &audio);
                delivered += video.size();
                video.clear();
            }
        }
        // Moving the clock 2 s past the last datagram lets the final output step and collection
        // deliver what remains before the protocol is destroyed.
        now += 2000000000;
        protocol->RunOutput(now);
        protocol->TakeFinished(&video, &audio);
        delivered += video.size();
        video.clear();
    }
    // Items are datagrams parsed, so the reported rate is datagrams per second through the core.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * traffic.size()));
    state.counters["frames_delivered_per_run"] =
        static_cast<double>(delivered) / static_cast<double>(state.iterations());
}

// Other load on the machine shows in single runs: three each, medians compared.
BENCHMARK(BM_BareRecvLoop)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiverThread)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtocolCore)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The summary needs both real-time benchmarks to have run; if a filter skipped either, only
    // the library's own report is printed.
    if (!g_bare.empty() && !g_receiver.empty()) {
        const double bare = MedianOf(g_bare, &Result::ns_per_datagram);
        const double receiver = MedianOf(g_receiver, &Result::ns_per_datagram);
        std::printf(
            "\nreceive path: %.0f ns/datagram, bare recv loop: %.0f ns/datagram (medians of %zu "
            "runs of 4 s, about %.0f datagrams each)\nratio %.2f (target: at most 3)\n"
            "receive-thread allocations: %.3f per datagram, %.2f per frame (frame buffer: 2)\n",
            receiver, bare, g_receiver.size(), MedianOf(g_receiver, &Result::datagrams),
            receiver / bare, MedianOf(g_receiver, &Result::allocations_per_datagram),
            MedianOf(g_receiver, &Result::allocations_per_frame));
    }
    return 0;
}

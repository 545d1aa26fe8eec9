/*
 * Simulates a camera clock that answers UDP sync requests. The constructor binds a non-blocking
 * datagram socket, records the host start time and then starts a thread running Run. Run stamps
 * each valid request with the camera clock at its arrival and queues the answer by the host time
 * it is due, sending it once that time passes. CameraTicksAt and HostNsAt convert between host
 * nanoseconds and camera ticks from the offset and drift. The thread shares start_ns_, fd_ and the
 * counters with the owner; the destructor stops and joins it before closing the socket.
 */
#include "tools/camera-sim/sync/sync_responder.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/byte_io.h"
#include "platform/net.h"
#include "webcam/base/host_clock.h"

namespace net = platform::net;

namespace camera_sim {
namespace {

constexpr uint32_t kMagic = 0x50524D43;  // "CMRP"
// Four bytes of magic, four of session id and eight of packet id; longer datagrams are accepted
// and their extra bytes ignored.
constexpr size_t kRequestSize = 16;
// Short enough that stopping is quick, long enough not to spin.
constexpr int64_t kIdleWaitNs = 50'000'000;

// One encoded reply and the address it goes back to, kept until its due time.
struct Answer {
    std::vector<uint8_t> bytes;
    net::SocketAddress to;
};

}  // namespace

SyncResponder::SyncResponder(const SyncResponderOptions& options, HostClockNs clock)
    : options_(options), clock_([&clock] {
          if (clock)
              return clock;
          auto host_clock = std::make_shared<HostClock>();
          return HostClockNs([host_clock] { return host_clock->now(); });
      }()) {
    net::SocketAddress address;
    const int32_t family =
        options_.bind_address.find(':') != std::string::npos ? net::kAfInet6 : net::kAfInet;
    if (!net::AddressFromText(family, options_.bind_address, options_.port, &address))
        throw std::runtime_error("sync responder: bad bind address");
    int err = 0;
    fd_ = net::OpenSocket(family, net::kSockDgram, net::kIpprotoUdp, &err);
    if (fd_ < 0)
        throw std::runtime_error("sync responder: socket failed");
    net::SocketAddress local;
    // The local address is read after binding so port_ holds the port the system chose when
    // options.port is 0.
    if (!net::Bind(fd_, address, &err) || !net::SetNonBlocking(fd_, &err) ||
        !net::LocalAddress(fd_, &local, &err)) {
        // A throwing constructor runs no destructor, so the socket is closed here.
        net::CloseSocket(fd_);
        throw std::runtime_error("sync responder: bind failed");
    }
    port_ = net::AddressPort(local);
    // Set before the thread starts, because Run and both conversions measure from it.
    start_ns_ = clock_();
    thread_ = std::thread([this] { Run(); });
}

SyncResponder::~SyncResponder() {
    // Run checks the flag on every pass and waits at most kIdleWaitNs, so join returns within
    // about that; the socket is closed only after the thread is gone.
    stop_.store(true);
    thread_.join();
    net::CloseSocket(fd_);
}

// With drift 100 ppm and one host second elapsed: 1e9 × 0.00096 × 1.0001 = 960096 ticks, plus
// offset_ticks, rounded down.
int64_t SyncResponder::CameraTicksAt(int64_t host_ns) const {
    const long double elapsed = static_cast<long double>(host_ns - start_ns_);
    const long double rate = 1.0L + static_cast<long double>(options_.drift_ppm) * 1e-6L;
    return options_.offset_ticks + static_cast<int64_t>(std::floor(elapsed * kTicksPerNs * rate));
}

// Inverse of CameraTicksAt, rounded to the nearest nanosecond: 960096 ticks at 100 ppm and offset
// 0 map back to 1e9 ns.
int64_t SyncResponder::HostNsAt(int64_t camera_ticks) const {
    const long double rate = 1.0L + static_cast<long double>(options_.drift_ppm) * 1e-6L;
    const long double elapsed =
        static_cast<long double>(camera_ticks - options_.offset_ticks) / (kTicksPerNs * rate);
    return start_ns_ + static_cast<int64_t>(std::llround(elapsed));
}

void SyncResponder::Run() {
    // Seeded, so the same seed and request sequence give the same losses and delays.
    std::mt19937 random(options_.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Held-back answers by the host time they are due.
    std::multimap<int64_t, Answer> held;
    uint8_t buffer[64];
    while (!stop_.load()) {
        int64_t now = clock_();
        // Sends every answer due by now; an answer is erased even if SendTo fails, and only
        // successful sends are counted.
        while (!held.empty() && held.begin()->first <= now) {
            int err = 0;
            const Answer& answer = held.begin()->second;
            if (net::SendTo(fd_, answer.bytes.data(), answer.bytes.size(), answer.to, &err) > 0)
                ++answers_;
            held.erase(held.begin());
        }
        int64_t wait_ns = kIdleWaitNs;
        if (!held.empty())
            wait_ns = std::clamp<int64_t>(held.begin()->first - now, 0, kIdleWaitNs);
        int err = 0;
        // Rounded up, so a held answer is not sent early and waited for again.
        const int wait_ms = static_cast<int>((wait_ns + 999'999) / 1'000'000);
        // On timeout or error, loops back to send due answers and recheck stop_.
        if (net::WaitReadable(fd_, wait_ms, &err) <= 0)
            continue;
        // Reads every queued datagram until RecvFrom returns a negative count.
        for (;;) {
            net::SocketAddress from;
            const int64_t n = net::RecvFrom(fd_, buffer, sizeof(buffer), &from, &err);
            if (n < 0)
                break;
            // Refreshed per datagram so the reading matches that request's arrival, not the start
            // of the pass.
            now = clock_();
            platform::ByteReader reader(buffer, static_cast<size_t>(n));
            uint32_t magic = 0;
            uint32_t session_id = 0;
            uint64_t packet_id = 0;
            // Short or foreign datagrams are dropped silently and are not counted as requests.
            if (static_cast<size_t>(n) < kRequestSize || !reader.ReadU32(&magic) ||
                magic != kMagic || !reader.ReadU32(&session_id) || !reader.ReadU64(&packet_id))
                continue;
            // Counts valid requests, including those the loss draw then drops.
            ++requests_;
            if (unit(random) < options_.loss)
                continue;
            int64_t camera_ticks = CameraTicksAt(now);
            // Applies to every answer from the threshold on: with jump_after_ms 2000, readings
            // from 2 s after start onward are jump_back_ticks lower.
            if (options_.jump_after_ms >= 0 &&
                now - start_ns_ >= options_.jump_after_ms * 1'000'000)
                camera_ticks -= options_.jump_back_ticks;
            Answer answer;
            answer.to = from;
            platform::ByteWriter writer(&answer.bytes);
            writer.WriteU32(kMagic);
            writer.WriteU32(session_id);
            writer.WriteU64(static_cast<uint64_t>(camera_ticks));
            writer.WriteU64(packet_id);
            // An undelayed answer is due at once and goes out on the next pass, after the receive
            // loop drains.
            int64_t due = now;
            if (unit(random) < options_.delay_fraction) {
                // Clamped so max below min gives a fixed delay of min; min 1000 µs, max 3000 µs
                // and a draw of 0.5 add 2000 µs, that is 2,000,000 ns.
                const int64_t span_us =
                    std::max<int64_t>(0, options_.delay_max_us - options_.delay_min_us);
                due += (options_.delay_min_us +
                        static_cast<int64_t>(unit(random) * static_cast<double>(span_us))) *
                       1000;
            }
            held.emplace(due, std::move(answer));
        }
    }
}

}  // namespace camera_sim

// How well the clock sync follows a drifting camera clock: the simulated
// camera's clock runs 100 ppm fast over loopback; after the run the model's
// slope and its camera-to-host mapping are compared with the truth.
//
//   sync_accuracy_bench [--seconds N]     (default 20 s per run, two runs)
//
// Targets: slope within 2 ppm; mapping within 0.2 ms, and within 0.3 ms when
// 40% of the answers are held back 20-40 ms. Real time, so not a CI test.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/camera-sim/sync/sync_responder.h"
#include "webcam/base/host_clock.h"
#include "webcam/transport/clock/sync_sample_filter.h"
#include "webcam/transport/clock/synchro_packets_manager.h"

namespace {

using transport::CSyncSampleFilter;

constexpr double kDriftPpm = 100.0;

class Session : public SynchroPacketsManagerObserver {
public:
    Session(int64_t base_ns, const HostClock& clock)
        : filter_(base_ns, [&clock] { return clock.now(); }) {}

    void onSynchroInputError(uint16_t, int) override {}
    void onSynchroInputDisconnected(uint16_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        filter_.OnInputDisconnected();
    }
    void onSynchroPacketReady(uint16_t, uint64_t camera_ticks, int64_t request_ns,
                              int64_t response_ns) override {
        std::lock_guard<std::mutex> lock(mutex_);
        filter_.OnSample(camera_ticks, request_ns, response_ns);
    }

    template <typename Fn>
    void Inspect(Fn fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        fn(filter_);
    }

private:
    std::mutex mutex_;
    CSyncSampleFilter filter_;
};

struct Result {
    uint64_t samples = 0;
    uint32_t points = 0;
    double slope_error_ppm = 0;
    double mapping_error_ms = 0;
};

Result Run(int seconds, double delay_fraction) {
    HostClock clock;
    const int64_t base_ns = clock.now();
    camera_sim::SyncResponderOptions options;
    options.offset_ticks = 7'654'321;
    options.drift_ppm = kDriftPpm;
    options.delay_fraction = delay_fraction;
    options.delay_min_us = 20'000;
    options.delay_max_us = 40'000;
    options.seed = 11;
    camera_sim::SyncResponder camera(options);
    Session session(base_ns, clock);
    Result result;
    {
        CSynchroPacketsManager manager(&session);
        manager.addInput("127.0.0.1", "127.0.0.1", 0, camera.port(), 1, 0, 12, "Bench");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    const int64_t end_ns = clock.now();
    session.Inspect([&](const CSyncSampleFilter& filter) {
        const auto terms = filter.terms();
        result.samples = filter.counters().total;
        result.points = filter.model().n();
        if (!terms.has_fit)
            return;
        // y = host − camera; the host advances 1/(1 + drift) per camera tick.
        const double true_k = 1.0 / (1.0 + kDriftPpm * 1e-6) - 1.0;
        result.slope_error_ppm = std::fabs(terms.k - true_k) * 1e6;
        // The mapping over the last 20 s (or the whole run when shorter).
        const int64_t span_ns = std::min<int64_t>(20'000'000'000, end_ns - base_ns);
        for (int i = 0; i <= 20; ++i) {
            const int64_t host_ns = end_ns - span_ns * i / 20;
            const int64_t c = camera.CameraTicksAt(host_ns);
            const int64_t predicted =
                c + terms.y0 +
                static_cast<int64_t>(
                    std::floor(static_cast<double>(c - terms.x0) * terms.k + terms.a + 0.5));
            const int64_t truth = CSyncSampleFilter::NsToTicks(camera.HostNsAt(c) - base_ns);
            result.mapping_error_ms = std::max(
                result.mapping_error_ms, std::fabs(static_cast<double>(predicted - truth)) / 960.0);
        }
    });
    return result;
}

void Print(const char* name, const Result& r, double mapping_target_ms) {
    std::printf(
        "%-28s samples=%llu points=%u slope_error_ppm=%.3f (target 2) "
        "mapping_error_ms=%.4f (target %.1f) %s\n",
        name, static_cast<unsigned long long>(r.samples), r.points, r.slope_error_ppm,
        r.mapping_error_ms, mapping_target_ms,
        r.points > 0 && r.slope_error_ppm <= 2.0 && r.mapping_error_ms <= mapping_target_ms
            ? "ok"
            : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    if (seconds <= 0)
        seconds = 20;
    Print("clean, 100 ppm drift", Run(seconds, 0.0), 0.2);
    Print("40% held back 20-40 ms", Run(seconds, 0.4), 0.3);
    return 0;
}

// How closely the audio output follows a drifting camera clock. The simulated
// camera's clock runs 100 ppm fast (then 100 ppm slow) over loopback; the
// real clock sync feeds the session's sample filter and model, and blocks of
// 1024 samples stamped by the camera clock go through the session's audio
// timing as the decoder would hand them over. After each block the output
// position is compared with where the camera clock says that block belongs.
//
//   audio_drift_bench [--seconds N]     (default 60 s per run, two runs)
//
// Targets: error within the 4 ms reserve after the first fit, no jump after
// the first second, stretch/shrink count within 20% of drift x duration
// (counted over the run after the first fit). Real time, so not a CI test.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/camera-sim/sync/sync_responder.h"
#include "webcam/base/host_clock.h"
#include "webcam/sessions/media_timing.h"
#include "webcam/transport/clock/sync_sample_filter.h"
#include "webcam/transport/clock/synchro_packets_manager.h"

namespace {

using transport::CSyncSampleFilter;

constexpr uint32_t kBlock = 1024;
constexpr int64_t kTicksPerSample = 20;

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
        filter_.TakeTimeMappingReset();
    }
    sessions::TimeMapping Mapping() {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto t = filter_.terms();
        sessions::TimeMapping m;
        m.has_fit = t.has_fit;
        m.x0 = t.x0;
        m.y0 = t.y0;
        m.k = t.k;
        m.a = t.a;
        return m;
    }

private:
    std::mutex mutex_;
    CSyncSampleFilter filter_;
};

struct Result {
    uint64_t blocks = 0;
    double max_error_ms = 0;
    double rms_error_ms = 0;
    uint64_t stretches = 0;
    uint64_t shrinks = 0;
    int64_t late_jump_samples = 0;  // jumps after the first second past the first fit
    double expected_corrections = 0;
};

Result Run(int seconds, double drift_ppm) {
    HostClock clock;
    const int64_t base_ns = clock.now();
    camera_sim::SyncResponderOptions options;
    options.offset_ticks = 12'345'678;
    options.drift_ppm = drift_ppm;
    camera_sim::SyncResponder camera(options);
    Session session(base_ns, clock);
    sessions::AudioTiming timing;
    timing.SetSampleRate(48000, 1, 2);
    std::vector<uint8_t> block(kBlock * 4, 0);

    Result r;
    CSynchroPacketsManager manager(&session);
    manager.addInput("127.0.0.1", "127.0.0.1", 0, camera.port(), 1, 0, 12, "Bench");

    const int64_t first_camera = camera.CameraTicksAt(clock.now());
    const uint64_t first_sample = static_cast<uint64_t>(first_camera / kTicksPerSample);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool fitted = false;
    int64_t fit_host_ns = 0;
    sessions::AudioTiming::Counters at_fit;
    double sum_sq = 0;
    uint64_t measured = 0;
    for (uint64_t k = 0; std::chrono::steady_clock::now() < end; ++k) {
        const uint64_t sample = first_sample + k * kBlock;
        const int64_t camera_ticks = static_cast<int64_t>(sample) * kTicksPerSample;
        // The camera hands the block over once its clock has passed it.
        while (camera.CameraTicksAt(clock.now()) < camera_ticks + kBlock * kTicksPerSample)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const sessions::TimeMapping mapping = session.Mapping();
        const int64_t position = timing.counters().output_position;
        const auto out = timing.OnBlock(sample, block.data(), block.size(), mapping, base_ns);
        if (!out.deliver)
            continue;
        const int64_t now = clock.now();
        if (!fitted) {
            fitted = true;
            fit_host_ns = now;
            at_fit = timing.counters();
            continue;  // the first block places the position
        }
        ++r.blocks;
        // Where the block belongs: the camera clock's own host time.
        const int64_t true_ticks =
            CSyncSampleFilter::NsToTicks(camera.HostNsAt(camera_ticks) - base_ns);
        const double error_ms =
            static_cast<double>(position * kTicksPerSample - true_ticks) / 960.0;
        r.max_error_ms = std::max(r.max_error_ms, std::fabs(error_ms));
        sum_sq += error_ms * error_ms;
        ++measured;
        if (now - fit_host_ns > 1'000'000'000) {
            const auto c = timing.counters();
            r.late_jump_samples = (c.forward_jumps - at_fit.forward_jumps) +
                                  (at_fit.backward_jumps - c.backward_jumps);
        }
    }
    const auto c = timing.counters();
    r.stretches = c.stretch_count - at_fit.stretch_count;
    r.shrinks = c.shrink_count - at_fit.shrink_count;
    r.rms_error_ms = measured ? std::sqrt(sum_sq / static_cast<double>(measured)) : 0;
    const double seconds_fitted = static_cast<double>(clock.now() - fit_host_ns) / 1e9;
    r.expected_corrections = std::fabs(drift_ppm) * 1e-6 * 48000.0 * seconds_fitted;
    manager.removeInput(0);
    return r;
}

void Print(const char* name, const Result& r) {
    const double corrections = static_cast<double>(r.stretches + r.shrinks);
    const bool count_ok =
        std::fabs(corrections - r.expected_corrections) <= 0.2 * r.expected_corrections;
    std::printf(
        "%-16s blocks=%llu max_error_ms=%.3f rms_error_ms=%.3f (target 4) stretch=%llu "
        "shrink=%llu expected=%.0f (within 20%%: %s) jumps_after_1s=%lld (target 0) %s\n",
        name, static_cast<unsigned long long>(r.blocks), r.max_error_ms, r.rms_error_ms,
        static_cast<unsigned long long>(r.stretches), static_cast<unsigned long long>(r.shrinks),
        r.expected_corrections, count_ok ? "yes" : "no",
        static_cast<long long>(r.late_jump_samples),
        r.blocks > 0 && r.max_error_ms <= 4.0 && r.late_jump_samples == 0 ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    if (seconds <= 0)
        seconds = 60;
    Print("+100 ppm", Run(seconds, 100.0));
    Print("-100 ppm", Run(seconds, -100.0));
    return 0;
}

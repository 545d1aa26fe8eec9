// VideoDecoderFFmpeg (queue, decoding thread, parser, observer) beside a bare
// libavcodec send/receive loop on the same 1080p stream, with the same codec
// thread settings (the decoder's: libavcodec's default of one thread).
//
// The stream is made at start by libx264 / libx265: 1080p at 6 Mbit/s, one
// key frame a second, no reordering, as the camera sends it.
//
// Throughput: each round decodes the whole stream once bare and once through
// the class (every unit queued at once, timed from the first Decode to the
// last picture callback). The median over the rounds of (bare time / class
// time) is printed (target at least 0.97), beside the same ratio in CPU time
// of the decoding threads, which the other processes of a shared machine
// disturb far less than the wall clock.
//
// Latency: each unit goes through the class (timed from Decode to its picture
// callback, taken on the decoding thread) and through a bare decoder (timed
// from send to the last receive) back to back, one unit at a time. The median
// over the frames of (class latency - bare decode time) is printed (target at
// most 0.5 ms).
//
// Nothing here asserts on time: the figures are printed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/decoders/media_fixtures.h"
#include "webcam/decoders/ffmpeg_handles.h"
#include "webcam/decoders/video_decoder_ffmpeg.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvo_test::AccessUnits;
using orvo_test::VideoCodec;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 60;
constexpr int64_t kBitRate = 6'000'000;
constexpr int kThroughputRounds = 15;
constexpr int kLatencyRounds = 3;

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double SecondsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// CPU time of the calling thread.
double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const AccessUnits& Stream(VideoCodec codec) {
    static std::map<VideoCodec, AccessUnits> streams;
    auto it = streams.find(codec);
    if (it == streams.end()) {
        orvo_test::VideoStreamOptions options;
        options.codec = codec;
        options.width = kWidth;
        options.height = kHeight;
        options.frames = kFrames;
        options.bit_rate = kBitRate;
        options.gop = 30;
        options.texture = 1;
        it = streams.emplace(codec, orvo_test::EncodeVideo(options)).first;
        size_t bytes = 0;
        for (const ByteBuffer& unit : it->second) {
            bytes += unit.size();
        }
        std::printf("%s stream: %zu units, %.2f Mbit/s\n",
                    codec == VideoCodec::kH264 ? "H.264" : "H.265", it->second.size(),
                    static_cast<double>(bytes) * 8 * 30 / it->second.size() / 1e6);
    }
    return it->second;
}

// A bare decoder over padded copies of the units, so the loop itself copies
// nothing before libavcodec does.
class BareDecoder {
public:
    BareDecoder(VideoCodec codec, const AccessUnits& units) {
        const AVCodec* decoder =
            avcodec_find_decoder(codec == VideoCodec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        context_.reset(avcodec_alloc_context3(decoder));
        avcodec_open2(context_.get(), decoder, nullptr);
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        for (const ByteBuffer& unit : units) {
            padded_.push_back(unit);
            padded_.back().resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            sizes_.push_back(static_cast<int>(unit.size()));
        }
    }

    // Pictures produced by unit i.
    int DecodeUnit(size_t i) {
        packet_->data = padded_[i].data();
        packet_->size = sizes_[i];
        int pictures = 0;
        if (avcodec_send_packet(context_.get(), packet_.get()) >= 0) {
            while (avcodec_receive_frame(context_.get(), frame_.get()) >= 0) {
                benchmark::DoNotOptimize(frame_->data[0]);
                ++pictures;
            }
        }
        return pictures;
    }

    size_t size() const { return padded_.size(); }

private:
    ffmpeg::CodecContextPtr context_;
    ffmpeg::FramePtr frame_;
    ffmpeg::PacketPtr packet_;
    std::vector<ByteBuffer> padded_;
    std::vector<int> sizes_;
};

// Takes the time of every picture callback on the decoding thread, and the
// decoding thread's CPU time at the last one.
class TimingObserver : public IVideoDecoderObserver {
public:
    void videoDecoderOnStarted(uint32_t, uint32_t, uint32_t, PlanarFormat) override {}
    void videoDecoderDidDecodeVideoFrame(std::shared_ptr<IDecodedVideoFramePlanar>&& frame,
                                         const std::array<uint64_t, 2>&) override {
        const Clock::time_point now = Clock::now();
        const double cpu_s = ThreadCpuSeconds();
        benchmark::DoNotOptimize(frame->plane0());
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(now);
        cpu_s_ = cpu_s;
        // Only the awaited picture wakes the waiting thread: a wake-up per
        // picture would load the decoding thread with work the session
        // does not give it.
        if (times_.size() == awaited_) {
            changed_.notify_all();
        }
    }
    void videoDecoderDidDropVideoFrame() override {}
    void videoDecoderFailed() override {}

    // Time of the count-th picture.
    Clock::time_point WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        awaited_ = count;
        changed_.wait(lock, [&] { return times_.size() >= count; });
        return times_[count - 1];
    }

    // The decoding thread's CPU time at the latest picture (its start-up included).
    double cpu_seconds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cpu_s_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
    double cpu_s_ = 0;
    size_t awaited_ = 0;
};

std::vector<std::shared_ptr<CEncodedFrame>> Frames(const AccessUnits& units) {
    std::vector<std::shared_ptr<CEncodedFrame>> frames;
    for (size_t i = 0; i < units.size(); ++i) {
        frames.push_back(orvo_test::MakeFrame(units[i], i));
    }
    return frames;
}

struct Summary {
    double bare_fps = 0;
    double class_fps = 0;
    double ratio = 0;
    double cpu_ratio = 0;
    double latency_ms = 0;
    double bare_decode_ms = 0;
    double latency_over_bare_ms = 0;
};
std::map<std::string, Summary> g_summary;

// One pass of the whole stream through a bare decoder: wall and CPU seconds.
std::pair<double, double> BarePass(VideoCodec codec, const AccessUnits& units) {
    BareDecoder bare(codec, units);
    const Clock::time_point start = Clock::now();
    const double cpu_start = ThreadCpuSeconds();
    for (size_t i = 0; i < bare.size(); ++i) {
        bare.DecodeUnit(i);
    }
    const double cpu = ThreadCpuSeconds() - cpu_start;
    return {SecondsSince(start, Clock::now()), cpu};
}

// One pass through the class, every unit queued at once: wall seconds from
// the first Decode to the last picture, and the decoding thread's CPU seconds.
std::pair<double, double> ClassPass(uint32_t kind, const AccessUnits& units) {
    // Frames are built before the clock starts, as the receiver hands them
    // over ready-made.
    const auto frames = Frames(units);
    TimingObserver observer;
    // Room for the whole burst: the live-stream bound would drop most of it.
    VideoDecoderFFmpeg decoder(kind, &observer, 30000, 1001, frames.size());
    const Clock::time_point start = Clock::now();
    for (const auto& frame : frames) {
        decoder.Decode(frame);
    }
    const double wall = SecondsSince(start, observer.WaitFor(frames.size()));
    return {wall, observer.cpu_seconds()};
}

void BM_Throughput(benchmark::State& state, VideoCodec codec, const char* name) {
    const AccessUnits& units = Stream(codec);
    const uint32_t kind = codec == VideoCodec::kH264 ? 0 : 1;
    std::vector<double> bare_s;
    std::vector<double> class_s;
    std::vector<double> ratios;
    std::vector<double> cpu_ratios;
    for (auto _ : state) {
        for (int round = 0; round < kThroughputRounds; ++round) {
            // Pairs from the same round share the machine's load of the
            // moment; the order alternates so neither side always runs second.
            std::pair<double, double> bare;
            std::pair<double, double> through_class;
            if (round % 2 == 0) {
                bare = BarePass(codec, units);
                through_class = ClassPass(kind, units);
            } else {
                through_class = ClassPass(kind, units);
                bare = BarePass(codec, units);
            }
            bare_s.push_back(bare.first);
            class_s.push_back(through_class.first);
            ratios.push_back(bare.first / through_class.first);
            cpu_ratios.push_back(bare.second / through_class.second);
        }
        state.SetIterationTime(Median(class_s));
    }
    Summary& summary = g_summary[name];
    summary.bare_fps = static_cast<double>(units.size()) / Median(bare_s);
    summary.class_fps = static_cast<double>(units.size()) / Median(class_s);
    summary.ratio = Median(ratios);
    summary.cpu_ratio = Median(cpu_ratios);
    state.counters["bare_fps"] = summary.bare_fps;
    state.counters["class_fps"] = summary.class_fps;
    state.counters["ratio"] = summary.ratio;
    state.counters["cpu_ratio"] = summary.cpu_ratio;
}

void BM_Latency(benchmark::State& state, VideoCodec codec, const char* name) {
    const AccessUnits& units = Stream(codec);
    const uint32_t kind = codec == VideoCodec::kH264 ? 0 : 1;
    std::vector<double> latencies_ms;
    std::vector<double> bares_ms;
    std::vector<double> differences_ms;
    for (auto _ : state) {
        for (int round = 0; round < kLatencyRounds; ++round) {
            BareDecoder bare(codec, units);
            const auto frames = Frames(units);
            TimingObserver observer;
            VideoDecoderFFmpeg decoder(kind, &observer, 30000, 1001);
            // Each frame goes through both back to back, the order
            // alternating, so the two times of a frame see the same load.
            for (size_t i = 0; i < frames.size(); ++i) {
                double bare_ms = 0;
                double latency_ms = 0;
                for (int side = 0; side < 2; ++side) {
                    if ((side + round + static_cast<int>(i)) % 2 == 0) {
                        const Clock::time_point start = Clock::now();
                        bare.DecodeUnit(i);
                        bare_ms = SecondsSince(start, Clock::now()) * 1e3;
                    } else {
                        const Clock::time_point start = Clock::now();
                        decoder.Decode(frames[i]);
                        latency_ms = SecondsSince(start, observer.WaitFor(i + 1)) * 1e3;
                    }
                }
                latencies_ms.push_back(latency_ms);
                bares_ms.push_back(bare_ms);
                differences_ms.push_back(latency_ms - bare_ms);
            }
        }
    }
    Summary& summary = g_summary[name];
    summary.latency_ms = Median(latencies_ms);
    summary.bare_decode_ms = Median(bares_ms);
    summary.latency_over_bare_ms = Median(differences_ms);
    state.counters["latency_ms"] = summary.latency_ms;
    state.counters["bare_ms"] = summary.bare_decode_ms;
    state.counters["over_bare_ms"] = summary.latency_over_bare_ms;
}

BENCHMARK_CAPTURE(BM_Throughput, h264_1080p, VideoCodec::kH264, "H.264")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Latency, h264_1080p, VideoCodec::kH264, "H.264")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Throughput, h265_1080p, VideoCodec::kH265, "H.265")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Latency, h265_1080p, VideoCodec::kH265, "H.265")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [name, s] : g_summary) {
        std::printf(
            "%s 1080p: throughput %.1f fps through the decoder, %.1f fps bare, ratio %.3f "
            "(CPU time %.3f; target >= 0.97); Decode to picture %.2f ms, bare decode %.2f ms, "
            "median difference %+.3f ms (target <= 0.5 ms)\n",
            name.c_str(), s.class_fps, s.bare_fps, s.ratio, s.cpu_ratio, s.latency_ms,
            s.bare_decode_ms, s.latency_over_bare_ms);
    }
    return 0;
}

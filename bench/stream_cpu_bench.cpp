// The whole pipeline's CPU cost beside bare decoding. orvo-probe --stream
// (the sessions manager as the tray program runs it) streams 1080p30 H.264
// from the simulated camera into the virtual camera while a reader takes the
// pictures; its process CPU time over the run is compared with a bare
// libavcodec decode of the same frames (the simulator's encoder is
// reproducible, so the bench encodes them itself) in the same run.
//
//   stream_cpu_bench [--seconds N]     (default 20)
//
// Target: ratio <= 1.25. Needs the programs in the build's bin folder. Real
// time, so not a CI test; the ratio means most in a Release build.

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tests/vdev/child_process.h"
#include "tools/camera-sim/mvtp/encoded_source.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vdev_test::ChildProcess;

std::string Bin(const char* name) {
    // `ORVO_BIN_DIR` must be defined at build time; every child program is started from that
    // folder.
    return std::string(ORVO_BIN_DIR) + "/" + name;
}

template <typename F>
bool WaitFor(F ready, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// utime + stime of a process, in seconds.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields are read after the last ')', because the command name in parentheses may itself
    // contain spaces or parentheses. An empty or unreadable file has none and gives -1.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skipping ") " starts the stream at field 3. The loop numbers fields from 3, so fields 14 and
    // 15, user and system time in clock ticks, are summed.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    }
    // Ticks are converted to seconds with the system's tick rate from `sysconf`.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
    timespec ts{};
    // Counts CPU time of all threads of this process, which is only the bare decode while it is
    // being timed.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process whose command line is `program` ... `argument` ...
pid_t FindProcess(const std::string& program, const std::string& argument) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only directories named by digits alone are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        // Arguments are NUL-separated. A trailing NUL ends the loop without adding an empty
        // argument, and text without a final NUL still yields its last argument.
        for (size_t pos = 0; pos < cmdline.size();) {
            const size_t end = cmdline.find('\0', pos);
            args.push_back(cmdline.substr(pos, end - pos));
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        // The program must equal the first argument exactly, so the full path from `Bin` is
        // needed. `argument` may sit anywhere in the list. The first match is returned, or -1 if
        // none.
        if (!args.empty() && args[0] == program &&
            std::find(args.begin(), args.end(), argument) != args.end())
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// A bare decode: each access unit sent as one packet, every picture
// received and dropped. Returns the pictures decoded.
size_t BareDecode(const std::vector<std::vector<uint8_t>>& units) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    size_t pictures = 0;
    // If the decoder cannot be found, allocated or opened, nothing is decoded and 0 pictures are
    // returned; the frees below run either way.
    if (codec && context && packet && frame && avcodec_open2(context, codec, nullptr) >= 0) {
        auto drain = [&] {
            // Each picture is counted and released at once. The loop stops when the decoder needs
            // more input or has finished.
            while (avcodec_receive_frame(context, frame) >= 0) {
                ++pictures;
                av_frame_unref(frame);
            }
        };
        for (const auto& unit : units) {
            av_new_packet(packet, static_cast<int>(unit.size()));
            std::memcpy(packet->data, unit.data(), unit.size());
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            drain();
        }
        // Sending a null packet flushes the decoder, so pictures it still holds are drained and
        // counted.
        avcodec_send_packet(context, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return pictures;
}

std::string FindDevice(const std::string& root, const std::string& prefix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        // `rfind(prefix, 0) == 0` is a prefix test. The first matching entry in directory order is
        // returned, and an empty string if none matches or the folder cannot be read.
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            return entry.path().string();
    }
    return {};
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

    // `mkdtemp` replaces the trailing X's in place and creates the folder; every child's pipes,
    // devices, state and data are pointed into it below.
    char pattern[] = "/tmp/orvo-cpu-bench.XXXXXX";
    const std::string root = mkdtemp(pattern);
    setenv("ORVO_PIPE_DIR", (root + "/run").c_str(), 1);
    setenv("ORVO_DEVICE_ROOT", (root + "/run/devices").c_str(), 1);
    setenv("ORVO_DEVHOST_STATE", (root + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    double pipeline_cpu = 0;
    std::string decode_delay;
    int frames = 0;
    {
        // The children exist only inside this block, so their objects are gone before the bare
        // decode is timed.
        ChildProcess devhost(Bin("orvo-devhost"), {}, root + "/devhost");
        WaitFor([&] { return fs::exists(root + "/run/orvo_service_pipe"); }, 10s);
        ChildProcess sim(Bin("orvo-camera-sim"),
                         {"--source", "encode", "--encode-size", "1920x1080", "--encode-bitrate",
                          "6000", "--mvtp-port", "0", "--sync-port", "0"},
                         root + "/sim");
        std::string port;
        WaitFor(
            [&] {
                const std::string out = sim.Stdout();
                const size_t pos = out.find("listening ");
                if (pos == std::string::npos || out.find('\n', pos) == std::string::npos)
                    return false;
                // The port is the text between "listening " (10 characters) and the end of that
                // line. If the line never appears within 20 s, `port` stays empty.
                port = out.substr(pos + 10, out.find('\n', pos) - pos - 10);
                return true;
            },
            20s);
        ChildProcess probe(
            Bin("orvo-probe"),
            {"--host", "127.0.0.1", "--port", port, "--stream", "--local-address", "127.0.0.1"},
            root + "/probe");
        std::string camera;
        // Streaming counts as up only when a camera device whose name starts "ROOT#CAMERA#" exists
        // and the probe has printed "session_connected".
        if (!WaitFor(
                [&] {
                    camera = FindDevice(root + "/run/devices", "ROOT#CAMERA#");
                    return !camera.empty() &&
                           probe.Stdout().find("session_connected") != std::string::npos;
                },
                30s)) {
            std::fprintf(stderr, "the camera did not connect\n");
            return 1;
        }
        // The reader's duration is 30 s longer than the measurement, so it keeps taking pictures
        // until the probe is stopped.
        ChildProcess reader(Bin("orvo-vdev-reader"),
                            {"--device", camera, "--height", "1080", "--format", "y4m", "--out",
                             "/dev/null", "--duration", std::to_string(seconds + 30)},
                            root + "/reader");
        if (!WaitFor([&] { return probe.Stdout().find("video_stats") != std::string::npos; },
                     30s)) {
            std::fprintf(stderr, "no live pictures\n");
            return 1;
        }
        std::this_thread::sleep_for(2s);  // past the start-up
        // The probe's process is found by its binary path and the port argument, because
        // `ChildProcess` gives no process id here.
        const pid_t pid = FindProcess(Bin("orvo-probe"), port);
        if (pid <= 0) {
            std::fprintf(stderr, "cannot find the probe's process\n");
            return 1;
        }
        // CPU time is read before and after the sleep, so start-up, the 2 s settling wait and
        // shutdown are left out.
        const double before = ProcessCpuSeconds(pid);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        pipeline_cpu = ProcessCpuSeconds(pid) - before;
        // The session's own figure for the same stretch: from taking a frame
        // off the receiver to its decoded picture, just before the device write.
        const std::string out = probe.Stdout();
        // The last "_decode_delay_msec: " entry (20 characters) is taken, up to the two-character
        // text "\n" written in the probe's output.
        const size_t stats = out.rfind("_decode_delay_msec: ");
        if (stats != std::string::npos)
            decode_delay = out.substr(stats + 20, out.find("\\n", stats) - stats - 20);
        // The bare decode gets the frame count a 30000/1001 rate gives over the measured time,
        // rounded down; for example, 20 s gives 599 frames.
        frames = seconds * 30000 / 1001;
        probe.Signal(SIGTERM);
        probe.Wait(20s);
    }

    camera_sim::EncodedSourceOptions options;
    options.width = 1920;
    options.height = 1080;
    options.bitrate_kbps = 6000;
    options.audio = false;
    camera_sim::EncodedFrameSource source(options);
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < frames; ++i) {
        camera_sim::SourceFrame frame;
        // The simulator's encoder can be run here because it is reproducible, giving the frames
        // the probe received. Fewer are decoded if the source stops early.
        if (!source.NextVideo(static_cast<uint64_t>(i), &frame))
            break;
        units.push_back(frame.bytes);
    }
    const double start = OwnCpuSeconds();
    const auto wall_start = std::chrono::steady_clock::now();
    const size_t pictures = BareDecode(units);
    const double bare_cpu = OwnCpuSeconds() - start;
    // Wall time of the whole bare decode, divided by the number of pictures, or by 1 if none came
    // out.
    const double bare_ms_per_frame =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
            .count() /
        static_cast<double>(pictures ? pictures : 1);

    std::error_code ec;
    fs::remove_all(root, ec);
    // A zero bare CPU time gives a ratio of 0, which is reported as MISSED rather than dividing by
    // zero.
    const double ratio = bare_cpu > 0 ? pipeline_cpu / bare_cpu : 0;
    std::printf(
        "1080p30 H.264, %d s (%d frames): pipeline cpu=%.2f s, bare decode cpu=%.2f s "
        "(%zu pictures), ratio=%.2f (target 1.25) %s\n",
        seconds, frames, pipeline_cpu, bare_cpu, pictures, ratio,
        ratio > 0 && ratio <= 1.25 ? "ok" : "MISSED");
    std::printf(
        "latency: receive to decoded picture in the pipeline (ms) %s; bare decode %.2f ms per "
        "frame (target: pipeline <= bare + 1 ms)\n",
        decode_delay.c_str(), bare_ms_per_frame);
    return 0;
}

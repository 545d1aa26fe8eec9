// The whole chain over real sockets and processes: orvo-devhost hosts the
// virtual devices, orvo-camera-sim is a camera whose clock runs 100 ppm fast
// and which encodes live, orvo-probe --stream runs the sessions manager as
// the tray program does, and orvo-vdev-reader is the application reading
// the camera and the microphone.
//
// What the reader gets: first our idle animation, then the camera's live
// pictures, each exactly libavcodec's decode of a frame the simulator sent
// (the simulator's encoder is deterministic, so the test encodes the same
// frames itself), in order; the microphone's tone without a discontinuity.
// Asking for 1080 switches the camera to 1920 x 1080; closing the reader
// stops the camera's session about 10 s later.

#include <gtest/gtest.h>

#include <QFile>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/decoders/media_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/vdev/child_process.h"
#include "tools/camera-sim/mvtp/encoded_source.h"
#include "webcam/sessions/idle_animation.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vdev_test::ChildProcess;

std::string Bin(const char* name) {
    return std::string(ORVO_BIN_DIR) + "/" + name;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

std::string LineValue(const std::string& text, const std::string& prefix) {
    size_t pos = 0;
    while ((pos = text.find(prefix, pos)) != std::string::npos) {
        if (pos == 0 || text[pos - 1] == '\n') {
            const size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                return {};
            return text.substr(pos + prefix.size(), end - pos - prefix.size());
        }
        ++pos;
    }
    return {};
}

std::string FindDevice(const std::string& root, const std::string& prefix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            return entry.path().string();
    }
    return {};
}

struct Y4m {
    int width = 0;
    int height = 0;
    bool chroma422 = false;  // else 4:2:0
    std::vector<std::string> frames;
};

Y4m ReadY4m(const std::string& path) {
    Y4m out;
    std::ifstream in(path, std::ios::binary);
    std::string header;
    if (!std::getline(in, header))
        return out;
    for (size_t pos = 0; pos < header.size();) {
        const size_t end = header.find(' ', pos);
        const std::string token = header.substr(pos, end == std::string::npos ? end : end - pos);
        if (!token.empty() && token[0] == 'W')
            out.width = std::stoi(token.substr(1));
        if (!token.empty() && token[0] == 'H')
            out.height = std::stoi(token.substr(1));
        if (token == "C422")
            out.chroma422 = true;
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    const size_t luma = size_t(out.width) * out.height;
    const size_t size = out.chroma422 ? 2 * luma : luma * 3 / 2;
    std::string line;
    while (std::getline(in, line)) {
        std::string frame(size, '\0');
        if (!in.read(frame.data(), static_cast<std::streamsize>(size)))
            break;
        out.frames.push_back(std::move(frame));
    }
    return out;
}

std::vector<int16_t> ReadWavLeft(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> left;
    if (bytes.size() < 44)
        return left;
    for (size_t i = 44; i + 4 <= bytes.size(); i += 4) {
        int16_t v = 0;
        std::memcpy(&v, bytes.data() + i, 2);
        left.push_back(v);
    }
    return left;
}

// Luma planes of the 720p animation's frames.
std::map<std::string, int> AnimationLuma() {
    std::map<std::string, int> out;
    QFile resource(QStringLiteral(":/animation/images/animation_720p.bin"));
    if (!resource.open(QIODevice::ReadOnly))
        return out;
    const QByteArray file = resource.readAll();
    std::vector<uint8_t> yuyv(1280 * 720 * 2);
    for (uint32_t k = 0; k < 239; ++k) {
        if (!DecodeAnimationFrame(yuyv.data(), 2560, k, file))
            continue;
        std::string luma(1280 * 720, '\0');
        for (size_t i = 0; i < luma.size(); ++i)
            luma[i] = static_cast<char>(yuyv[2 * i]);
        out.emplace(std::move(luma), static_cast<int>(k));
    }
    return out;
}

// The simulator's pictures as libavcodec decodes them, by content.
std::map<std::string, int> LiveReference(int frames) {
    camera_sim::EncodedSourceOptions options;
    options.width = 1280;
    options.height = 720;
    options.bitrate_kbps = 4000;
    options.audio = false;
    camera_sim::EncodedFrameSource source(options);
    orvo_test::AccessUnits units;
    for (int i = 0; i < frames; ++i) {
        camera_sim::SourceFrame frame;
        if (!source.NextVideo(static_cast<uint64_t>(i), &frame))
            break;
        units.emplace_back(frame.bytes.begin(), frame.bytes.end());
    }
    std::map<std::string, int> out;
    const auto pictures = orvo_test::DecodeReference(orvo_test::VideoCodec::kH264, units);
    for (size_t i = 0; i < pictures.size(); ++i) {
        std::string bytes;
        for (const auto& plane : pictures[i].planes)
            bytes.append(reinterpret_cast<const char*>(plane.data()), plane.size());
        out.emplace(std::move(bytes), static_cast<int>(i));
    }
    return out;
}

class StreamEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = dir.path();
        setenv("ORVO_PIPE_DIR", (root + "/run").c_str(), 1);
        setenv("ORVO_DEVICE_ROOT", (root + "/run/devices").c_str(), 1);
        setenv("ORVO_DEVHOST_STATE", (root + "/state").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        chmod(root.c_str(), 0700);
    }

    std::string Path(const std::string& name) const { return dir.path() + "/" + name; }

    orvo_test::TempDir dir;
};

TEST_F(StreamEndToEnd, AnimationThenLivePicturesAndContinuousTone) {
    ChildProcess devhost(Bin("orvo-devhost"), {}, Path("devhost"));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("run/orvo_service_pipe")); }, 10s));

    ChildProcess sim(Bin("orvo-camera-sim"),
                     {"--source", "encode", "--mvtp-port", "0", "--sync-port", "0",
                      "--sync-drift-ppm", "100", "--sync-offset", "987654321"},
                     Path("sim"));
    std::string port;
    ASSERT_TRUE(WaitFor(
        [&] {
            port = LineValue(sim.Stdout(), "listening ");
            return !port.empty();
        },
        20s))
        << sim.Stderr();

    ChildProcess probe(
        Bin("orvo-probe"),
        {"--host", "127.0.0.1", "--port", port, "--stream", "--local-address", "127.0.0.1"},
        Path("probe"));
    std::string camera;
    std::string microphone;
    ASSERT_TRUE(WaitFor(
        [&] {
            camera = FindDevice(Path("run/devices"), "ROOT#CAMERA#");
            microphone = FindDevice(Path("run/devices"), "ROOT#MEDIA#");
            return !camera.empty() && !microphone.empty() &&
                   probe.Stdout().find("\"session_connected\"") != std::string::npos;
        },
        30s))
        << probe.Stdout() << probe.Stderr();
    // Connected, and nothing streams while nobody reads.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sim.Stdout().find("start_web_session"), std::string::npos);

    // Phase 1: an application reads the camera at 720 and the microphone.
    // Its first pictures are the idle animation (packed 4:2:2, so a Y4M
    // stream of their own), the later ones the camera's live pictures.
    // (The microphone alone would start the camera at 480p; it comes after.)
    {
        ChildProcess cam(Bin("orvo-vdev-reader"),
                         {"--device", camera, "--height", "720", "--format", "y4m", "--out",
                          Path("animation.y4m"), "--duration", "3"},
                         Path("cam-animation"));
        ASSERT_EQ(cam.Wait(30s), 0) << cam.Stderr();
    }
    ChildProcess mic(Bin("orvo-vdev-reader"),
                     {"--device", microphone, "--out", Path("tone.wav"), "--duration", "10"},
                     Path("mic"));
    const Y4m idle = ReadY4m(Path("animation.y4m"));
    ASSERT_EQ(idle.width, 1280);
    ASSERT_EQ(idle.height, 720);
    EXPECT_TRUE(idle.chroma422);
    ASSERT_GE(idle.frames.size(), 1u);
    const std::map<std::string, int> animation = AnimationLuma();
    ASSERT_EQ(animation.size(), 239u);
    int previous_index = -1;
    for (const std::string& frame : idle.frames) {
        auto a = animation.find(frame.substr(0, 1280 * 720));
        ASSERT_NE(a, animation.end());
        // Consecutive ticks show consecutive frames (a late tick skips one).
        if (previous_index >= 0) {
            EXPECT_GT((a->second - previous_index + 239) % 239, 0);
            EXPECT_LE((a->second - previous_index + 239) % 239, 3);
        }
        previous_index = a->second;
    }
    // Once live pictures flow, a reader (the same application, within the
    // 10 s) sees only them.
    ASSERT_TRUE(
        WaitFor([&] { return probe.Stdout().find("\"video_stats\"") != std::string::npos; }, 30s))
        << probe.Stdout();
    {
        ChildProcess cam(Bin("orvo-vdev-reader"),
                         {"--device", camera, "--height", "720", "--format", "y4m", "--out",
                          Path("camera720.y4m"), "--duration", "8"},
                         Path("cam720"));
        ASSERT_EQ(cam.Wait(40s), 0) << cam.Stderr();
    }
    ASSERT_EQ(mic.Wait(30s), 0) << mic.Stderr();
    EXPECT_NE(sim.Stdout().find("encode 1280x720 4000"), std::string::npos) << sim.Stdout();

    const Y4m video = ReadY4m(Path("camera720.y4m"));
    ASSERT_EQ(video.width, 1280);
    ASSERT_EQ(video.height, 720);
    EXPECT_FALSE(video.chroma422);
    ASSERT_FALSE(video.frames.empty());
    const std::map<std::string, int> live = LiveReference(30 * 20);
    int live_frames = 0;
    int unknown = 0;
    int last_live = -1;
    bool order_ok = true;
    for (const std::string& frame : video.frames) {
        auto l = live.find(frame);
        if (l == live.end()) {
            ++unknown;
            continue;
        }
        order_ok = order_ok && l->second > last_live;
        last_live = l->second;
        ++live_frames;
    }
    // A frame the receiver gives up, or a full decoder queue on a machine too
    // busy to keep up, leaves the pictures up to the next key frame unlike the
    // clean decode; anything beyond a few such stretches is a fault of ours.
    EXPECT_GE(live_frames, 30) << "unknown " << unknown << " of " << video.frames.size();
    EXPECT_LE(unknown * 10, live_frames) << "of " << video.frames.size();
    EXPECT_TRUE(order_ok);

    // The tone: continuous once it has started (the AAC priming aside).
    const std::vector<int16_t> tone = ReadWavLeft(Path("tone.wav"));
    ASSERT_GT(tone.size(), 48000u * 4);
    size_t start = 0;
    while (start < tone.size() && std::abs(tone[start]) < 1000)
        ++start;
    start += 4800;
    ASSERT_LT(start + 48000, tone.size());
    const double c = 2.0 * std::cos(2.0 * M_PI * 1000.0 / 48000.0);
    int breaks = 0;
    for (size_t i = start; i < tone.size(); ++i) {
        const double predicted = c * tone[i - 1] - tone[i - 2];
        breaks += std::fabs(predicted - tone[i]) > 1500.0;
    }
    EXPECT_EQ(breaks, 0);

    // Phase 2: the application asks for 1080 within the 10 s: the camera
    // switches to 1920 x 1080.
    fs::create_directories(Path("full-hd"));
    {
        ChildProcess cam(Bin("orvo-vdev-reader"),
                         {"--device", camera, "--height", "1080", "--format", "png", "--out",
                          Path("full-hd/picture.png"), "--duration", "8"},
                         Path("cam1080"));
        ASSERT_EQ(cam.Wait(60s), 0) << cam.Stderr();
    }
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_NE(sim.Stdout().find("encode 1920x1080 6000"), std::string::npos) << sim.Stdout();
    int full_hd = 0;
    for (const auto& entry : fs::directory_iterator(Path("full-hd"))) {
        // The PNG header's IHDR: width and height, big-endian, at bytes 16 and 20.
        std::ifstream png(entry.path(), std::ios::binary);
        unsigned char header[24] = {};
        png.read(reinterpret_cast<char*>(header), sizeof header);
        const uint32_t w = uint32_t(header[16]) << 24 | uint32_t(header[17]) << 16 |
                           uint32_t(header[18]) << 8 | header[19];
        const uint32_t h = uint32_t(header[20]) << 24 | uint32_t(header[21]) << 16 |
                           uint32_t(header[22]) << 8 | header[23];
        full_hd += w == 1920 && h == 1080;
    }
    EXPECT_GE(full_hd, 5);

    // Phase 3: nobody reads any more; about 10 s later the session stops
    // (the switch to 1080 already stopped one video session).
    auto stops = [&] {
        const std::string out = probe.Stdout();
        size_t count = 0;
        for (size_t pos = 0; (pos = out.find("\"video_stopped\"", pos)) != std::string::npos; ++pos)
            ++count;
        return count;
    };
    const size_t stops_before = stops();
    ASSERT_TRUE(WaitFor([&] { return stops() > stops_before; }, 20s)) << probe.Stdout();
    const auto waited = std::chrono::steady_clock::now() - closed;
    EXPECT_GE(waited, 8s);
    EXPECT_LE(waited, 20s);

    // Phase 4: a reader again, the camera streams again, and the program is
    // told to stop with the camera mid-stream and the reader attached: it
    // ends promptly and cleanly.
    auto starts = [&] {
        const std::string out = probe.Stdout();
        size_t count = 0;
        for (size_t pos = 0; (pos = out.find("\"video_started\"", pos)) != std::string::npos; ++pos)
            ++count;
        return count;
    };
    const size_t starts_before = starts();
    ChildProcess last_reader(Bin("orvo-vdev-reader"),
                             {"--device", camera, "--height", "720", "--format", "y4m", "--out",
                              Path("last.y4m"), "--duration", "60"},
                             Path("cam-last"));
    ASSERT_TRUE(WaitFor([&] { return starts() > starts_before; }, 30s)) << probe.Stdout();
    std::this_thread::sleep_for(1s);
    const auto stop_asked = std::chrono::steady_clock::now();
    probe.Signal(SIGTERM);
    EXPECT_EQ(probe.Wait(20s), 0) << probe.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, 10s);
    EXPECT_NE(probe.Stdout().find("\"stopped\""), std::string::npos);
    EXPECT_NE(probe.Stdout().find("\"video_started\""), std::string::npos);
}

}  // namespace

// orvo-e2e-frame-check: checks the Y4M streams a reader of the virtual camera
// saved during the end-to-end run against what they must be:
//
//   orvo-e2e-frame-check --animation A.y4m [--live L.y4m] [--min-live N]
//
// A.y4m (the first seconds after the reader opened the camera at 720): at
// least one picture, each a frame of our 720p idle animation (packed 4:2:2,
// compared by luma), consecutive ticks showing consecutive frames.
// L.y4m (read once the camera streams): at least N pictures (default 30)
// exactly libavcodec's decode of a picture the simulator encoded (the
// simulator's encoder is deterministic, so the same frames are encoded here),
// in the order they were sent, and at most one in ten pictures unlike it
// (after a frame lost on a busy machine, up to the next key frame).
// Prints what it found; exits 0 when both hold, 1 otherwise.

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/decoders/media_fixtures.h"
#include "tools/camera-sim/mvtp/encoded_source.h"
#include "webcam/sessions/idle_animation.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr uint32_t kAnimationFrames = 239;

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
    if (out.width <= 0 || out.height <= 0 || out.width > 8192 || out.height > 8192)
        return out;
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

// Luma planes of the 720p animation's frames, by content.
std::map<std::string, int> AnimationLuma() {
    std::map<std::string, int> out;
    QFile resource(QStringLiteral(":/animation/images/animation_720p.bin"));
    if (!resource.open(QIODevice::ReadOnly))
        return out;
    const QByteArray file = resource.readAll();
    std::vector<uint8_t> yuyv(size_t(kWidth) * kHeight * 2);
    for (uint32_t k = 0; k < kAnimationFrames; ++k) {
        if (!DecodeAnimationFrame(yuyv.data(), kWidth * 2, k, file))
            continue;
        std::string luma(size_t(kWidth) * kHeight, '\0');
        for (size_t i = 0; i < luma.size(); ++i)
            luma[i] = static_cast<char>(yuyv[2 * i]);
        out.emplace(std::move(luma), static_cast<int>(k));
    }
    return out;
}

// The simulator's pictures at the size and rate the session asks for at 720,
// as libavcodec decodes them, by content.
std::map<std::string, int> LiveReference(int frames) {
    camera_sim::EncodedSourceOptions options;
    options.width = kWidth;
    options.height = kHeight;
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

bool CheckAnimation(const std::string& path) {
    const Y4m idle = ReadY4m(path);
    if (idle.width != kWidth || idle.height != kHeight || !idle.chroma422 || idle.frames.empty()) {
        std::fprintf(stderr, "animation: %s is %dx%d %s with %zu pictures\n", path.c_str(),
                     idle.width, idle.height, idle.chroma422 ? "4:2:2" : "4:2:0",
                     idle.frames.size());
        return false;
    }
    const std::map<std::string, int> animation = AnimationLuma();
    if (animation.size() != kAnimationFrames) {
        std::fprintf(stderr, "animation: the compiled-in animation has %zu frames\n",
                     animation.size());
        return false;
    }
    int previous = -1;
    for (size_t i = 0; i < idle.frames.size(); ++i) {
        auto a = animation.find(idle.frames[i].substr(0, size_t(kWidth) * kHeight));
        if (a == animation.end()) {
            std::fprintf(stderr, "animation: picture %zu is no animation frame\n", i);
            return false;
        }
        // A late tick skips a frame or two, never goes back.
        const int step = (a->second - previous + int(kAnimationFrames)) % int(kAnimationFrames);
        if (previous >= 0 && (step == 0 || step > 3)) {
            std::fprintf(stderr, "animation: frame %d after %d\n", a->second, previous);
            return false;
        }
        previous = a->second;
    }
    std::printf("animation: %zu pictures, all frames of the idle animation in order\n",
                idle.frames.size());
    return true;
}

bool CheckLive(const std::string& path, int min_live) {
    const Y4m video = ReadY4m(path);
    if (video.width != kWidth || video.height != kHeight || video.chroma422) {
        std::fprintf(stderr, "live: %s is %dx%d %s\n", path.c_str(), video.width, video.height,
                     video.chroma422 ? "4:2:2" : "4:2:0");
        return false;
    }
    // The live stream is read within its first 20 s.
    const std::map<std::string, int> live = LiveReference(30 * 20);
    int matched = 0;
    int unknown = 0;
    int last = -1;
    bool in_order = true;
    for (const std::string& frame : video.frames) {
        auto l = live.find(frame);
        if (l == live.end()) {
            ++unknown;
            continue;
        }
        in_order = in_order && l->second > last;
        last = l->second;
        ++matched;
    }
    std::printf("live: %zu pictures, %d equal to the reference decode, %d unknown, %s\n",
                video.frames.size(), matched, unknown, in_order ? "in order" : "OUT OF ORDER");
    // A frame the receiver gives up, or a decoder queue full on a machine too
    // busy to keep up, leaves the pictures up to the next key frame unlike
    // the clean decode; more than a few such stretches is a fault of ours.
    return matched >= min_live && unknown * 10 <= matched && in_order;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string animation;
    std::string live;
    int min_live = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--animation")
            animation = argv[i + 1];
        else if (option == "--live")
            live = argv[i + 1];
        else if (option == "--min-live")
            min_live = std::atoi(argv[i + 1]);
    }
    if (animation.empty()) {
        std::fprintf(stderr,
                     "usage: orvo-e2e-frame-check --animation A.y4m [--live L.y4m] "
                     "[--min-live N]\n");
        return 2;
    }
    const bool animation_ok = CheckAnimation(animation);
    const bool live_ok = live.empty() || CheckLive(live, min_live);
    return animation_ok && live_ok ? 0 : 1;
}

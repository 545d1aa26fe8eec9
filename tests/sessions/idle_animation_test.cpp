// The tile decoder on hand-made frames and on every frame of the shipped
// files, our encoder's round trip, and the output loop's pacing on a fake
// clock.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/anim-encoder/anim_encoder.h"
#include "webcam/sessions/idle_animation.h"

namespace {

void PutLe32(QByteArray& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A file with the given frames' codes, palette word 1 = 0x11223344.
QByteArray MakeFile(uint32_t w, uint32_t h, const std::vector<QByteArray>& frames) {
    QByteArray file = anim_encoder::BuildFile(w, h, frames);
    const uint32_t word = 0x11223344;
    std::memcpy(file.data() + 68, &word, 4);
    return file;
}

uint32_t WordAt(const std::vector<uint8_t>& picture, uint32_t stride, uint32_t x, uint32_t y) {
    uint32_t word = 0;
    std::memcpy(&word, picture.data() + size_t{y} * stride + size_t{x} * 2, 4);
    return word;
}

QByteArray Codes(std::initializer_list<int> codes) {
    QByteArray out;
    for (int c : codes)
        out.append(static_cast<char>(c));
    return out;
}

QByteArray RawRows(uint32_t width, uint32_t rows, uint8_t value) {
    return QByteArray(static_cast<qsizetype>(width) * 2 * rows, static_cast<char>(value));
}

TEST(AnimationDecoder, EveryCodeAndTheEdgeTiles) {
    // 72 × 40: one row of two full tiles and an 8-pixel tile, then a row of
    // 8-pixel-high tiles (32, 32, 8 wide).
    QByteArray frame;
    frame += Codes({1});         // palette fill
    frame += Codes({10, 0, 8});  // split: black, word fill,
    PutLe32(frame, 0xA1B2C3D4);
    frame += Codes({9}) + RawRows(16, 16, 0x55);  // raw sub-tile,
    frame += Codes({3});                          // palette word 3 (0) fill
    frame += Codes({9}) + RawRows(8, 32, 0x66);   // raw edge tile, 8 wide
    frame += Codes({9}) + RawRows(32, 8, 0x77);   // bottom row: raw 32 × 8
    frame += Codes({8});
    PutLe32(frame, 0x01020304);  // word fill 32 × 8
    frame += Codes({0});         // black 8 × 8
    const QByteArray file = MakeFile(72, 40, {frame});

    const uint32_t stride = 72 * 2 + 16;  // padded rows stay untouched
    std::vector<uint8_t> picture(size_t{stride} * 40, 0xEE);
    ASSERT_TRUE(DecodeAnimationFrame(picture.data(), stride, 0, file));
    EXPECT_EQ(WordAt(picture, stride, 0, 0), 0x11223344u);
    EXPECT_EQ(WordAt(picture, stride, 30, 31), 0x11223344u);
    EXPECT_EQ(WordAt(picture, stride, 32, 0), animation::kBlackWord);
    EXPECT_EQ(WordAt(picture, stride, 48, 0), 0xA1B2C3D4u);
    EXPECT_EQ(WordAt(picture, stride, 32, 16), 0x55555555u);
    EXPECT_EQ(WordAt(picture, stride, 62, 31), 0u);
    EXPECT_EQ(WordAt(picture, stride, 64, 0), 0x66666666u);
    EXPECT_EQ(WordAt(picture, stride, 70, 31), 0x66666666u);
    EXPECT_EQ(WordAt(picture, stride, 0, 32), 0x77777777u);
    EXPECT_EQ(WordAt(picture, stride, 62, 39), 0x01020304u);
    EXPECT_EQ(WordAt(picture, stride, 70, 39), animation::kBlackWord);
    for (uint32_t y = 0; y < 40; ++y)
        EXPECT_EQ(picture[size_t{y} * stride + 144], 0xEE) << y;
}

TEST(AnimationDecoder, InvalidCodesAndShortFramesStop) {
    struct Case {
        const char* name;
        QByteArray frame;
        uint32_t w, h;
    };
    const Case cases[] = {
        {"code 11", Codes({0, 11, 0}), 64, 32},
        {"split on an edge tile", Codes({0, 10, 0, 0, 0, 0}), 48, 32},
        {"raw tile cut short", Codes({9}) + RawRows(32, 10, 1), 32, 32},
        {"word fill without its word", Codes({8, 1}), 32, 32},
        {"frame ends early", Codes({0}), 64, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray file = MakeFile(c.w, c.h, {c.frame});
        std::vector<uint8_t> picture(size_t{c.w} * c.h * 2);
        EXPECT_FALSE(DecodeAnimationFrame(picture.data(), c.w * 2, 0, file));
    }
    // A header or frame table that lies about the file.
    QByteArray file = MakeFile(32, 32, {Codes({0})});
    std::vector<uint8_t> picture(32 * 32 * 2);
    EXPECT_FALSE(DecodeAnimationFrame(picture.data(), 64, 0, file.left(90)));
    QByteArray bad_offset = file;
    const uint32_t far = 1u << 30;
    std::memcpy(bad_offset.data() + 96, &far, 4);
    EXPECT_FALSE(DecodeAnimationFrame(picture.data(), 64, 0, bad_offset));
    QByteArray many_frames = file;
    const uint32_t count = 1u << 28;
    std::memcpy(many_frames.data() + 28, &count, 4);
    EXPECT_FALSE(DecodeAnimationFrame(picture.data(), 64, 0, many_frames));
    // A stride shorter than a row.
    EXPECT_FALSE(DecodeAnimationFrame(picture.data(), 62, 0, file));
}

TEST(AnimationDecoder, FrameNumberWrapsAroundTheCount) {
    const QByteArray file = MakeFile(32, 32, {Codes({1}), Codes({0}), Codes({2})});
    std::vector<uint8_t> picture(32 * 32 * 2);
    ASSERT_TRUE(DecodeAnimationFrame(picture.data(), 64, 3, file));
    EXPECT_EQ(WordAt(picture, 64, 0, 0), 0x11223344u);
    ASSERT_TRUE(DecodeAnimationFrame(picture.data(), 64, 4, file));
    EXPECT_EQ(WordAt(picture, 64, 0, 0), animation::kBlackWord);
}

TEST(AnimationEncoder, RoundTripsAnyPictureExactly) {
    // An odd size with a mixture of black and non-black sub-tiles.
    anim_encoder::Picture p = anim_encoder::DrawWaitingFrame(200, 90, 0, 1);
    for (uint32_t y = 40; y < 58; ++y)
        for (uint32_t x = 100; x < 190; ++x)
            p.yuyv[(size_t{y} * 200 + x) * 2] = static_cast<uint8_t>(x + y);
    const QByteArray file = anim_encoder::BuildFile(200, 90, {anim_encoder::EncodeFrame(p)});
    std::vector<uint8_t> picture(p.yuyv.size());
    ASSERT_TRUE(DecodeAnimationFrame(picture.data(), 400, 0, file));
    EXPECT_EQ(picture, p.yuyv);
}

TEST(ShippedAnimations, EveryFrameOfEveryFileDecodes) {
    struct File {
        const char* path;
        uint32_t width, height;
    };
    const File files[] = {
        {":/animation/images/animation_480p.bin", 848, 480},
        {":/animation/images/animation_720p.bin", 1280, 720},
        {":/animation/images/animation_1080p.bin", 1920, 1080},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.path);
        QFile resource(QString::fromLatin1(f.path));
        ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
        const QByteArray file = resource.readAll();
        animation::FileInfo info;
        ASSERT_TRUE(animation::ReadFileInfo(file, &info));
        EXPECT_EQ(info.width, f.width);
        EXPECT_EQ(info.height, f.height);
        EXPECT_EQ(info.frame_count, 239u);
        EXPECT_EQ(info.table_offset, 96u);
        EXPECT_EQ(info.palette[0], animation::kBlackWord);
        const auto* bytes = reinterpret_cast<const uint8_t*>(file.constData());
        uint32_t first = 0;
        std::memcpy(&first, bytes + 52, 4);
        EXPECT_EQ(first, 96u + 4 * 239);
        std::vector<uint8_t> picture(size_t{f.width} * f.height * 2);
        std::vector<uint8_t> previous;
        int changed = 0;
        for (uint32_t k = 0; k < 239; ++k) {
            ASSERT_TRUE(DecodeAnimationFrame(picture.data(), f.width * 2, k, file)) << k;
            changed += !previous.empty() && previous != picture;
            previous = picture;
        }
        // Something moves in (nearly) every frame.
        EXPECT_GT(changed, 200);
        // Frames lie back to back: the last one's codes end the file.
        uint32_t last = 0;
        std::memcpy(&last, bytes + 96 + 4 * 238, 4);
        EXPECT_LT(last, static_cast<uint32_t>(file.size()));
    }
}

// Steady time that only moves when the loop sleeps or a tick takes time.
class FakeSteadyClock : public animation::ISteadyClock {
public:
    int64_t now() override { return now_ns; }
    void sleepFor(int64_t ns) override {
        ++sleeps;
        now_ns += ns;
    }
    int64_t now_ns = 1'000'000'000;
    int sleeps = 0;
};

TEST(AnimationPacing, AbsoluteDeadlinesAndLateTicksSkipped) {
    FakeSteadyClock clock;
    const int64_t start = clock.now_ns;
    std::vector<uint64_t> ticks;
    std::vector<int64_t> times;
    animation::RunAnimationLoop(
        clock, [&] { return ticks.empty() || ticks.back() < 9; },
        [&](uint64_t k) {
            ticks.push_back(k);
            times.push_back(clock.now_ns);
            if (k == 2)
                clock.now_ns += 100'000'000;  // a tick that takes 100 ms
        });
    // Tick 3 is late and skipped; 4 still meets its deadline; k keeps time.
    EXPECT_EQ(ticks, (std::vector<uint64_t>{1, 2, 4, 5, 6, 7, 8, 9}));
    // Each tick runs at the previous deadline, exactly k × 33.3667 ms apart.
    EXPECT_EQ(times[0], start);
    EXPECT_EQ(times[1], animation::TickDeadline(start, 1));
    EXPECT_EQ(times[3], animation::TickDeadline(start, 4));
    EXPECT_EQ(times[7], animation::TickDeadline(start, 8));
    EXPECT_EQ(animation::TickDeadline(start, 3) - start, 100'100'000);
    // No drift over a long run: tick 30,000 falls exactly 1001 s after start.
    EXPECT_EQ(animation::TickDeadline(start, 30000) - start, 1'001'000'000'000);
}

TEST(AnimationPacing, NotRunningMeansNoTick) {
    FakeSteadyClock clock;
    int ticks = 0;
    animation::RunAnimationLoop(
        clock, [] { return false; }, [&](uint64_t) { ++ticks; });
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(clock.sleeps, 0);
}

}  // namespace

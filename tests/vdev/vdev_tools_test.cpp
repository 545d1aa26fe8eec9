// orvo-vdev-host and orvo-vdev-reader as a user runs them: separate
// processes, the producer writing through the device layer in between.

#include <gtest/gtest.h>
#include <signal.h>

#include <QColor>
#include <QImage>
#include <QString>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/byte_io.h"
#include "tests/support/temp_dir.h"
#include "tests/vdev/child_process.h"
#include "tests/vdev/vdev_test_support.h"

namespace {

using namespace std::chrono_literals;
using vdev_test::ChildProcess;
using vdev_test::MakePicture;
using vdev_test::Picture;
using vdev_test::Producer;
using vdev_test::ReadFile;
using vdev_test::WaitUntil;

// ORVO_BIN_DIR is pasted in by string-literal concatenation, so the build must define it as a
// quoted path; these are the two programs under test.
const std::string kHost = ORVO_BIN_DIR "/orvo-vdev-host";
const std::string kReader = ORVO_BIN_DIR "/orvo-vdev-reader";

// Sanitizer builds start slowly; these bound a hang, not a speed.
constexpr auto kStartTimeout = 20s;
constexpr auto kRunTimeout = 30s;

// A host serving camera 0001 and microphone 0002 under a fresh root.
class ToolsTest : public ::testing::Test {
protected:
    // The host serves camera 0001 and microphone 2, which the tests then look for in kCameraFolder
    // and kMicrophoneFolder. Setup waits until its stdout is exactly "ready\n", so any other
    // output before it makes the wait run out and the ASSERT ends the test.
    void SetUp() override {
        host_ = std::make_unique<ChildProcess>(
            kHost,
            std::vector<std::string>{"--root", root_.path(), "--camera", "0001", "--microphone",
                                     "2"},
            root_.File("host"));
        ASSERT_TRUE(host_->started());
        ASSERT_TRUE(WaitUntil([&] { return host_->Stdout() == "ready\n"; }, kStartTimeout))
            << host_->Stderr();
    }

    // host_ is null when a test has already stopped the host itself. A clean SIGTERM must end with
    // exit code 0, with the camera's producer socket and the microphone's reader socket removed.
    void TearDown() override {
        if (!host_)
            return;
        host_->Signal(SIGTERM);
        EXPECT_EQ(host_->Wait(kRunTimeout), 0) << host_->Stderr();
        EXPECT_FALSE(std::filesystem::exists(CameraFolder() + "/OrvoVideoDevice"));
        EXPECT_FALSE(std::filesystem::exists(MicrophoneFolder() + "/reader"));
    }

    std::string CameraFolder() const { return root_.path() + "/" + vdev_test::kCameraFolder; }
    std::string MicrophoneFolder() const {
        return root_.path() + "/" + vdev_test::kMicrophoneFolder;
    }

    std::unique_ptr<ChildProcess> StartReader(const std::vector<std::string>& args) {
        return std::make_unique<ChildProcess>(kReader, args, root_.File("reader"));
    }

    // The reader has connected once the device reports a reader.
    Producer OpenCameraOnceReaderIsThere() {
        // The open is only EXPECTed, so a failed open still reaches the wait, which then runs out
        // after kStartTimeout. A failed status query returns no words and counts as no reader yet,
        // so the reader must already be started when this is called.
        uint32_t status = 0;
        Producer producer =
            Producer::Open(vdev_test::kCameraFolder, vdev_test::kCameraSocket, &status);
        EXPECT_EQ(status, vdev_test::kStatusOk);
        EXPECT_TRUE(WaitUntil(
            [&] {
                const std::vector<uint32_t> words = producer.CameraStatus();
                return words.size() == 4 && words[0] != 0;
            },
            kStartTimeout));
        return producer;
    }

    Producer OpenMicrophoneOnceReaderIsThere() {
        uint32_t status = 0;
        Producer producer =
            Producer::Open(vdev_test::kMicrophoneFolder, vdev_test::kMicrophoneSocket, &status);
        EXPECT_EQ(status, vdev_test::kStatusOk);
        // value_or(0) treats a failed query like a zero word, so both keep the wait going.
        EXPECT_TRUE(
            WaitUntil([&] { return producer.MicrophoneStatus().value_or(0) != 0; }, kStartTimeout));
        return producer;
    }

    // Members are built in declaration order, so root_ exists before env_ points ORVO_DEVICE_ROOT
    // at it. They are destroyed in reverse, so host_ goes before env_ and root_.
    orvo_test::TempDir root_;
    orvo_test::ScopedEnv env_{"ORVO_DEVICE_ROOT", root_.path()};
    std::unique_ptr<ChildProcess> host_;
};

// Where two byte strings first differ, for a readable failure.
std::string FirstDifference(const std::string& actual, const std::string& expected) {
    // i stops at the first unequal byte or at the shorter length. "abc" and "abd" give byte 2, and
    // "ab" and "abc" also give 2, with the sizes telling those cases apart.
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at byte " + std::to_string(i);
}

// --- Y4M -----------------------------------------------------------------

// The picture as planar Y, U, V rows without padding: what a Y4M frame holds.
std::string PlanarFrame(const Picture& picture) {
    // A Y4M frame is "FRAME\n" followed by the Y, U and V planes without padding, so bytes beyond
    // each row's pixels are dropped here.
    const vdev_test::HeaderFields& f = picture.fields;
    const size_t w = f.width;
    const size_t h = static_cast<size_t>(f.height);
    std::string y, u, v;
    const auto at = [&](size_t plane, size_t stride, size_t row, size_t column) {
        return static_cast<char>(picture.planes[plane][row * stride + column]);
    };
    for (size_t row = 0; row < h; ++row) {
        for (size_t column = 0; column < w; ++column) {
            // YUYV luma sits at even byte offsets in each row; planar formats take the first width
            // bytes of each row.
            y += f.format == vdev_test::kYuyv ? at(0, f.stride0, row, 2 * column)
                                              : at(0, f.stride0, row, column);
        }
    }
    if (f.format == vdev_test::kYuyv) {
        // YUYV chroma stays at full height and half width, with U at byte 4*pair+1 and V at
        // 4*pair+3, which matches the C422 tag its case expects.
        for (size_t row = 0; row < h; ++row) {
            for (size_t pair = 0; pair < w / 2; ++pair) {
                u += at(0, f.stride0, row, 4 * pair + 1);
                v += at(0, f.stride0, row, 4 * pair + 3);
            }
        }
    } else {
        // NV12 and I420 chroma are half width and half height. NV12 takes U and V from alternating
        // bytes of its second plane, while I420 takes them from the second and third planes. A
        // 64x48 I420 frame yields 3072 Y, 768 U and 768 V bytes after the six-byte marker.
        for (size_t row = 0; row < h / 2; ++row) {
            for (size_t column = 0; column < w / 2; ++column) {
                if (f.format == vdev_test::kNv12) {
                    u += at(1, f.stride1, row, 2 * column);
                    v += at(1, f.stride1, row, 2 * column + 1);
                } else {
                    u += at(1, f.stride1, row, column);
                    v += at(2, f.stride2, row, column);
                }
            }
        }
    }
    return "FRAME\n" + y + u + v;
}

// colour_space is the chroma tag that must end the stream header line.
struct Y4mCase {
    const char* name;
    uint32_t format;
    const char* colour_space;
};

// gtest prints a parameter through PrintTo, so failures name the case instead of dumping the
// struct's bytes.
void PrintTo(const Y4mCase& c, std::ostream* out) {
    *out << c.name;
}

class Y4mTest : public ToolsTest, public ::testing::WithParamInterface<Y4mCase> {};

// Three pictures go to a reader that wants two. The 32x32 one in the middle does not match the
// first picture's size and must be skipped, not counted. The first has 8 bytes of row padding and
// the second none, so the expected bytes, built by PlanarFrame, also check that the reader drops
// padding. The header line is compared on its own first, for a short failure message.
TEST_P(Y4mTest, StreamHoldsThePicturesOfTheFirstPicturesSize) {
    const Y4mCase& c = GetParam();
    const std::string out = root_.File("x.y4m");
    auto reader = StartReader({"--device", CameraFolder(), "--count", "2", "--out", out});
    Producer producer = OpenCameraOnceReaderIsThere();

    const Picture first = MakePicture(c.format, 64, 48, 1, 8);
    const Picture other_size = MakePicture(c.format, 32, 32, 2);
    const Picture second = MakePicture(c.format, 64, 48, 3);
    for (const Picture* picture : {&first, &other_size, &second}) {
        ASSERT_EQ(producer.Send(*picture), vdev_test::kStatusOk);
    }

    ASSERT_EQ(reader->Wait(kRunTimeout), 0) << reader->Stderr();
    EXPECT_EQ(reader->Stdout(), "saved 2 pictures 64x48 format " + std::to_string(c.format) + "\n");
    EXPECT_NE(reader->Stderr().find("skipped a 32x32 picture"), std::string::npos)
        << reader->Stderr();
    const std::string expected = std::string("YUV4MPEG2 W64 H48 F30:1 Ip A1:1 ") + c.colour_space +
                                 "\n" + PlanarFrame(first) + PlanarFrame(second);
    const std::string actual = ReadFile(out);
    EXPECT_EQ(actual.substr(0, actual.find('\n')), expected.substr(0, expected.find('\n')));
    EXPECT_TRUE(actual == expected) << FirstDifference(actual, expected);
}

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(Formats, Y4mTest,
                         ::testing::Values(Y4mCase{"I420", vdev_test::kI420, "C420"},
                                           Y4mCase{"Nv12", vdev_test::kNv12, "C420"},
                                           Y4mCase{"Yuyv", vdev_test::kYuyv, "C422"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- PNG -----------------------------------------------------------------

struct Yuv {
    uint8_t y, u, v;
};
// Limited-range BT.601, the decoder's output.
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kBlue{41, 240, 110};

// Left half one colour, right half another; the row padding keeps its
// pattern, so a reader that ignores strides shows other colours.
Picture SplitPicture(uint32_t format, Yuv left, Yuv right) {
    constexpr uint32_t kWidth = 64;
    constexpr int32_t kHeight = 48;
    Picture picture = MakePicture(format, kWidth, kHeight, 9, 8);
    const vdev_test::HeaderFields& f = picture.fields;
    for (uint32_t row = 0; row < static_cast<uint32_t>(kHeight); ++row) {
        for (uint32_t column = 0; column < kWidth; ++column) {
            const Yuv c = column < kWidth / 2 ? left : right;
            // YUYV shares one U and one V per pixel pair, with even columns carrying U and odd
            // ones V. Since the split at column 32 is even, no pair spans both colours.
            if (format == vdev_test::kYuyv) {
                picture.planes[0][row * f.stride0 + 2 * column] = c.y;
                picture.planes[0][row * f.stride0 + 2 * column + 1] = column % 2 ? c.v : c.u;
                continue;
            }
            picture.planes[0][row * f.stride0 + column] = c.y;
            // Chroma is written once per 2x2 block, at its even row and column. NV12 puts U at
            // byte column and V at column+1 of chroma row row/2, which for an even column is the
            // pair for column/2. I420 writes column/2 in each chroma plane. Column 32 of row 0
            // thus sets NV12 chroma bytes 32 and 33.
            if (row % 2 || column % 2)
                continue;
            if (format == vdev_test::kNv12) {
                picture.planes[1][row / 2 * f.stride1 + column] = c.u;
                picture.planes[1][row / 2 * f.stride1 + column + 1] = c.v;
            } else {
                picture.planes[1][row / 2 * f.stride1 + column / 2] = c.u;
                picture.planes[2][row / 2 * f.stride2 + column / 2] = c.v;
            }
        }
    }
    return picture;
}

// Loose thresholds leave room for rounding in the reader's conversion from YUV to RGB.
bool IsRed(QColor c) {
    return c.red() > 220 && c.green() < 40 && c.blue() < 40;
}
bool IsBlue(QColor c) {
    return c.blue() > 220 && c.red() < 40 && c.green() < 40;
}

std::string Describe(QColor c) {
    return "rgb(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
           std::to_string(c.blue()) + ")";
}

class PngTest : public ToolsTest, public ::testing::WithParamInterface<uint32_t> {};

// With --count 2, the reader turns --out shot.png into shot-0001.png and shot-0002.png, one per
// picture. The second picture swaps the halves, so a file holding the wrong picture fails. Pixels
// are sampled at columns 1, 12 and 24 and their mirrors 62, 51 and 39, on the top, a middle and
// the bottom row.
TEST_P(PngTest, EachPictureIsANumberedFileInItsColours) {
    const uint32_t format = GetParam();
    auto reader =
        StartReader({"--device", CameraFolder(), "--count", "2", "--out", root_.File("shot.png")});
    Producer producer = OpenCameraOnceReaderIsThere();
    ASSERT_EQ(producer.Send(SplitPicture(format, kRed, kBlue)), vdev_test::kStatusOk);
    ASSERT_EQ(producer.Send(SplitPicture(format, kBlue, kRed)), vdev_test::kStatusOk);
    ASSERT_EQ(reader->Wait(kRunTimeout), 0) << reader->Stderr();
    EXPECT_EQ(reader->Stdout(), "saved 2 pictures 64x48 format " + std::to_string(format) + "\n");

    const struct {
        const char* file;
        bool (*left)(QColor);
        bool (*right)(QColor);
    } expected[] = {{"shot-0001.png", IsRed, IsBlue}, {"shot-0002.png", IsBlue, IsRed}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        const QImage image(QString::fromStdString(root_.File(e.file)));
        ASSERT_EQ(image.size(), QSize(64, 48));
        // Away from the middle column, where chroma of both halves blends.
        for (const int y : {0, 23, 47}) {
            for (const int x : {1, 12, 24}) {
                const QColor left = image.pixelColor(x, y);
                const QColor right = image.pixelColor(63 - x, y);
                EXPECT_TRUE(e.left(left)) << "at " << x << "," << y << ": " << Describe(left);
                EXPECT_TRUE(e.right(right))
                    << "at " << 63 - x << "," << y << ": " << Describe(right);
            }
        }
    }
}

// Names come from FormatName, such as Yuyv.
INSTANTIATE_TEST_SUITE_P(Formats, PngTest,
                         ::testing::Values(vdev_test::kYuyv, vdev_test::kNv12, vdev_test::kI420),
                         [](const auto& info) { return vdev_test::FormatName(info.param); });

// --- WAV -----------------------------------------------------------------

std::string WavHeader(uint32_t data_bytes) {
    // A 44-byte PCM header for 48000 frames a second of two 16-bit channels, so a frame is 4 bytes
    // and a second is 192000. The RIFF size is 36 plus the data, which is the file length minus
    // the 8 bytes of the RIFF tag and size.
    std::vector<uint8_t> header;
    platform::ByteWriter w(&header);
    w.WriteBytes("RIFF", 4);
    w.WriteU32(36 + data_bytes);
    w.WriteBytes("WAVEfmt ", 8);
    w.WriteU32(16);
    w.WriteU16(1);       // PCM
    w.WriteU16(2);       // channels
    w.WriteU32(48000);   // frames per second
    w.WriteU32(192000);  // bytes per second
    w.WriteU16(4);       // bytes per frame
    w.WriteU16(16);      // bits per sample
    w.WriteBytes("data", 4);
    w.WriteU32(data_bytes);
    return std::string(header.begin(), header.end());
}

// Packets of 1920, 960 and 4 bytes are each seeded with their size modulo 256 (128, 192, 4). They
// add up to 2884 bytes, which at 4 bytes a frame is the 721 frames the reader must report. The
// file must be the header for 2884 bytes, followed by the samples in sending order.
TEST_F(ToolsTest, WavHoldsTheSamplesOfEachPacket) {
    const std::string out = root_.File("a.wav");
    auto reader = StartReader({"--device", MicrophoneFolder(), "--count", "3", "--out", out});
    Producer producer = OpenMicrophoneOnceReaderIsThere();
    std::string samples;
    for (const size_t bytes : {1920u, 960u, 4u}) {
        const std::vector<uint8_t> packet_samples =
            vdev_test::Samples(bytes, static_cast<uint8_t>(bytes));
        samples.append(packet_samples.begin(), packet_samples.end());
        ASSERT_EQ(
            producer.Call(vdev_test::kAudioPacketCode, vdev_test::AudioPacket(0, packet_samples)),
            vdev_test::kStatusOk);
    }

    ASSERT_EQ(reader->Wait(kRunTimeout), 0) << reader->Stderr();
    EXPECT_EQ(reader->Stdout(), "saved 721 frames\n");
    const std::string expected = WavHeader(static_cast<uint32_t>(samples.size())) + samples;
    const std::string actual = ReadFile(out);
    EXPECT_TRUE(actual == expected) << FirstDifference(actual, expected);
}

// How a run without limits ends, and the exit code that goes with it.
struct Ending {
    const char* name;
    int signal_to_reader;  // 0: the host stops instead
    int exit_code;
};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class WavEndingTest : public ToolsTest, public ::testing::WithParamInterface<Ending> {};

// Without --count the reader runs until it is stopped. Five packets of 1920 bytes, 9600 bytes in
// all, are sent before the run is ended by a signal to the reader or by stopping the host; the
// case gives the exit code that must follow.
TEST_P(WavEndingTest, LeavesAWellFormedFile) {
    const Ending& ending = GetParam();
    const std::string out = root_.File("open-ended.wav");
    auto reader = StartReader({"--device", MicrophoneFolder(), "--out", out});
    Producer producer = OpenMicrophoneOnceReaderIsThere();
    std::string samples;
    for (int i = 0; i < 5; ++i) {
        const std::vector<uint8_t> packet_samples =
            vdev_test::Samples(1920, static_cast<uint8_t>(i));
        samples.append(packet_samples.begin(), packet_samples.end());
        ASSERT_EQ(producer.Call(vdev_test::kAudioPacketCode,
                                vdev_test::AudioPacket(i * 9600, packet_samples)),
                  vdev_test::kStatusOk);
    }

    if (ending.signal_to_reader != 0) {
        reader->Signal(ending.signal_to_reader);
    } else {
        // Stopping the host here and resetting host_ makes TearDown skip its own stop and checks.
        host_->Signal(SIGTERM);
        EXPECT_EQ(host_->Wait(kRunTimeout), 0) << host_->Stderr();
        host_.reset();
    }
    ASSERT_EQ(reader->Wait(kRunTimeout), ending.exit_code) << reader->Stderr();

    // The reader may have ended before every packet arrived: what is there
    // is a prefix of what was sent, and the header sizes match it.
    const std::string actual = ReadFile(out);
    ASSERT_GE(actual.size(), 44u);
    // Whatever arrived, the data must be whole 4-byte frames and the header must describe exactly
    // that many bytes; 7680 bytes of data mean 1920 frames.
    const uint32_t data_bytes = static_cast<uint32_t>(actual.size() - 44);
    EXPECT_EQ(data_bytes % 4, 0u);
    EXPECT_EQ(actual.substr(0, 44), WavHeader(data_bytes));
    EXPECT_TRUE(actual.substr(44) == samples.substr(0, data_bytes))
        << FirstDifference(actual.substr(44), samples);
    // The printed frame count is the data bytes over 4, so all 9600 bytes arriving would give 2400
    // frames.
    EXPECT_EQ(reader->Stdout(), "saved " + std::to_string(data_bytes / 4) + " frames\n");
}

// Losing the device expects exit code 1, while either signal expects 0.
INSTANTIATE_TEST_SUITE_P(Endings, WavEndingTest,
                         ::testing::Values(Ending{"Sigterm", SIGTERM, 0},
                                           Ending{"Sigint", SIGINT, 0},
                                           Ending{"DeviceGoesAway", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The clock starts before the reader process does, so the 500 ms bound includes start-up. No
// producer sends anything, yet the run must still end with exit code 0 and no pictures.
TEST_F(ToolsTest, DurationEndsARunThatReceivedNothing) {
    const auto start = std::chrono::steady_clock::now();
    auto reader = StartReader(
        {"--device", CameraFolder(), "--duration", "0.5", "--out", root_.File("none.y4m")});
    ASSERT_EQ(reader->Wait(kRunTimeout), 0) << reader->Stderr();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(reader->Stdout(), "saved 0 pictures\n");
}

// --- Command lines -------------------------------------------------------

struct CommandCase {
    const char* name;
    bool host;                      // else the reader
    std::vector<std::string> args;  // "@" stands for a fresh folder
    int exit_code;
    const char* message;  // part of stderr
};

void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << c.name;
}

class CommandLineTest : public ::testing::TestWithParam<CommandCase> {};

// No host runs in these cases. Each case gets a fresh temp folder holding a regular file named
// "file", which HostUnderAFile passes as a root that is not a folder.
TEST_P(CommandLineTest, ExitsWithItsCode) {
    const CommandCase& c = GetParam();
    orvo_test::TempDir temp;
    std::ofstream(temp.File("file")) << "not a folder";
    std::vector<std::string> args;
    // arg is taken by value so that a leading '@' can be replaced with the temp path while the
    // rest is kept; "@/out.png" becomes the temp path plus "/out.png".
    for (std::string arg : c.args) {
        if (arg[0] == '@')
            arg = temp.path() + arg.substr(1);
        args.push_back(arg);
    }
    ChildProcess child(c.host ? kHost : kReader, args, temp.File("child"));
    ASSERT_EQ(child.Wait(kRunTimeout), c.exit_code) << child.Stderr();
    EXPECT_NE(child.Stderr().find(c.message), std::string::npos) << child.Stderr();
    // Every case must fail without writing to stdout and without creating out.png.
    EXPECT_EQ(child.Stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(temp.File("out.png")));
}

// Camera 0009 under a fresh temp folder, where nothing is served because these tests start no
// host.
const std::string kCamera9 =
    std::string("@/") + "ROOT#CAMERA#0009#{5b40f186-6d4a-48a6-8348-815d7ddc2051}";

// Usage mistakes expect exit code 2. The host under a file and the reader with nothing to reach
// get past parsing and expect 1. Each message only has to appear somewhere in stderr.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        CommandCase{"HostWithoutDevices", true, {"--root", "@"}, 2, "nothing to serve"},
        CommandCase{"HostWithUnknownOption",
                    true,
                    {"--camera", "1", "--cameras", "2"},
                    2,
                    "unknown option --cameras"},
        CommandCase{"HostWithFiveDigitInstance", true, {"--camera", "12345"}, 2, "12345"},
        CommandCase{"HostWithNonNumericInstance", true, {"--microphone", "x1"}, 2, "x1"},
        CommandCase{
            "HostWithSameDeviceTwice", true, {"--camera", "1", "--camera", "0001"}, 2, "twice"},
        CommandCase{"HostWithoutValue", true, {"--camera"}, 2, "needs a value"},
        CommandCase{"HostUnderAFile",
                    true,
                    {"--root", "@/file", "--camera", "1"},
                    1,
                    "cannot start camera 0001"},
        CommandCase{"ReaderWithoutOut", false, {"--device", kCamera9}, 2, "--out"},
        CommandCase{"ReaderWithUnknownExtension",
                    false,
                    {"--device", kCamera9, "--out", "@/out.bmp"},
                    2,
                    "--format"},
        CommandCase{"ReaderWithUnknownFormat",
                    false,
                    {"--device", kCamera9, "--out", "@/out.png", "--format", "gif"},
                    2,
                    "gif"},
        CommandCase{"ReaderWithWavForCamera",
                    false,
                    {"--device", kCamera9, "--out", "@/a.wav"},
                    2,
                    "camera"},
        CommandCase{"ReaderWithZeroCount",
                    false,
                    {"--device", kCamera9, "--out", "@/out.png", "--count", "0"},
                    2,
                    "--count"},
        CommandCase{"ReaderWithNegativeDuration",
                    false,
                    {"--device", kCamera9, "--out", "@/out.png", "--duration", "-1"},
                    2,
                    "--duration"},
        CommandCase{"ReaderWithoutDevice",
                    false,
                    {"--device", kCamera9, "--out", "@/out.png", "--count", "1"},
                    1,
                    "cannot reach"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

/*
 * Tests IoControl against FakeDevice producers listening under a temporary root that
 * ORVO_DEVICE_ROOT points at, with every log line captured. Each test opens a handle, makes its
 * calls, and usually closes the handle by leaving a scope so that CallsAfterClose returns the
 * complete record. The tests check which control codes are sent, the exact header bytes, the plane
 * payloads, the status replies, and the wording of the log on failures. Scripted replies take
 * effect one per call, in the order the calls arrive.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/byte_io.h"
#include "tests/devices/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "webcam/devices/io_control.h"

namespace {

// FakeDevice places each of these folders directly under the root; instances 0000 to 0002 of the
// camera folder never exist in these tests.
const char kCameraFolder3[] = "ROOT#CAMERA#0003#{5b40f186-6d4a-48a6-8348-815d7ddc2051}";
const char kCameraFolder0[] = "ROOT#CAMERA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc2051}";
const char kMediaFolder0[] = "ROOT#MEDIA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc201a}";

// Members are initialized in declaration order, so root_ exists before env_ sets the variable to
// its path, and both are ready before a test opens a device.
class IoControlTest : public ::testing::Test {
protected:
    orvo_test::TempDir root_;
    orvo_test::ScopedEnv env_{"ORVO_DEVICE_ROOT", root_.path()};
    orvo_test::LogCapture log_;
};

// The fields follow the header's wire order: four 32-bit words, a 64-bit pts, then six 32-bit
// words and a 64-bit word, 56 bytes in all. Padding in the struct does not matter because
// ParseHeader fills it field by field.
struct Header {
    uint32_t format, size0, size1, size2;
    int64_t pts;
    uint32_t width;
    int32_t height;
    uint32_t stride0, stride1, stride2, magic;
    uint64_t magic2;
};

// A wrong size is reported, but parsing still goes on, so the field checks also show where the
// bytes diverge.
Header ParseHeader(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(bytes.size(), 56u);
    Header h{};
    platform::ByteReader r(bytes);
    r.ReadU32(&h.format);
    r.ReadU32(&h.size0);
    r.ReadU32(&h.size1);
    r.ReadU32(&h.size2);
    r.ReadI64(&h.pts);
    r.ReadU32(&h.width);
    r.ReadI32(&h.height);
    r.ReadU32(&h.stride0);
    r.ReadU32(&h.stride1);
    r.ReadU32(&h.stride2);
    r.ReadU32(&h.magic);
    r.ReadU64(&h.magic2);
    return h;
}

}  // namespace

// Only instance 0003 has a listener, so the search has to fail on 0000 to 0002 first. Each failure
// logs error 2, and the successful open logs its path with no error text.
TEST_F(IoControlTest, InstanceSearchLogsEachFailureAndOpensFirstLiveInstance) {
    orvo_test::FakeDevice device(root_.path(), kCameraFolder3, "OrvoVideoDevice");
    IoControl io = IoControl::OpenVideo(QStringLiteral("not-used"));

    EXPECT_TRUE(io.path().contains(QStringLiteral("#0003#")));
    const std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i], "IoControl:CreateFileW '\\??\\ROOT#CAMERA#000" + std::to_string(i) +
                                "#{5b40f186-6d4a-48a6-8348-815d7ddc2051}\\OrvoVideoDevice' "
                                "Error=2 (The system cannot find the file specified.)");
    }
    EXPECT_EQ(lines[3],
              "IoControl:CreateFileW '\\??\\ROOT#CAMERA#0003#{5b40f186-6d4a-48a6-8348-"
              "815d7ddc2051}\\OrvoVideoDevice'");
}

// A path with no instance number is rejected before any open. The audio search finds no device and
// throws. Both failures together log 32 lines.
TEST_F(IoControlTest, OpenFailures) {
    EXPECT_THROW(
        {
            try {
                IoControl io(QStringLiteral("\\??\\ROOT#CAMERA#{guid}\\OrvoVideoDevice"));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "IoControl Invalid device ID");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(
        {
            try {
                IoControl::OpenAudio(QStringLiteral("not-used-for-now"));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "IoControl CreateFileW Error");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(log_.Lines().size(), 32u);
}

// The strides and sizes follow the formats' plane layouts. Format 0 has one plane, 2560 × 720 =
// 1843200 bytes. Format 1 has a 1280 × 720 plane and a 1280 × 360 plane. Format 2 has a
// 921600-byte plane and two 640 × 360 = 230400-byte planes. The header is sent with 0x0022E000,
// every plane but the last with 0x0022E004, and the last plane with 0x0022E008.
TEST_F(IoControlTest, VideoFormatsSendHeaderAndPlanesWithTheirCodes) {
    struct Case {
        uint32_t format;
        uint32_t width;
        int32_t height;
        uint32_t strides[3];
        uint32_t sizes[3];
        std::vector<uint32_t> codes;
    };
    const Case cases[] = {
        {0, 1280, 720, {2560, 0, 0}, {1843200, 0, 0}, {0x0022E000, 0x0022E008}},
        {1, 1280, 720, {1280, 1280, 0}, {921600, 460800, 0}, {0x0022E000, 0x0022E004, 0x0022E008}},
        {2,
         1280,
         720,
         {1280, 640, 640},
         {921600, 230400, 230400},
         {0x0022E000, 0x0022E004, 0x0022E004, 0x0022E008}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // A fresh device for each case keeps one case's calls out of the next case's record.
        orvo_test::FakeDevice device(root_.path(), kCameraFolder0, "OrvoVideoDevice");
        std::vector<uint8_t> planes[3];
        // Each plane is filled with its own byte value, so sending the planes in the wrong order
        // fails the payload comparison. Unused planes have size 0.
        for (int i = 0; i < 3; ++i)
            planes[i].assign(c.sizes[i], static_cast<uint8_t>(0x10 + i));
        {
            IoControl io = IoControl::OpenVideo(QStringLiteral("not-used"));
            io.WriteVideo(-12345, c.format, c.width, c.height, planes[0].data(), c.strides[0],
                          planes[1].data(), c.strides[1], planes[2].data(), c.strides[2]);
        }
        // The handle was closed at the end of the inner block, so no call can still be in flight.
        const std::vector<orvo_test::ControlCall> calls = device.CallsAfterClose();
        ASSERT_EQ(calls.size(), c.codes.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].code, c.codes[i]) << i;
            // A capacity of 0 means no write expects any output back.
            EXPECT_EQ(calls[i].capacity, 0u);
        }
        const Header h = ParseHeader(calls[0].input);
        EXPECT_EQ(h.format, c.format);
        EXPECT_EQ(h.size0, c.sizes[0]);
        EXPECT_EQ(h.size1, c.sizes[1]);
        EXPECT_EQ(h.size2, c.sizes[2]);
        EXPECT_EQ(h.pts, -12345);
        EXPECT_EQ(h.width, c.width);
        EXPECT_EQ(h.height, c.height);
        EXPECT_EQ(h.stride0, c.strides[0]);
        EXPECT_EQ(h.magic, 0xAA55E718u);
        EXPECT_EQ(h.magic2, 0x000000003AB190EFull);
        // Call i carries plane i-1, because call 0 is the header.
        for (size_t i = 1; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].input, planes[i - 1]);
    }
}

TEST_F(IoControlTest, HeaderBytesAreExact) {
    orvo_test::FakeDevice device(root_.path(), kCameraFolder0, "OrvoVideoDevice");
    // A 4 × 2 picture in format 0 with stride 8 gives a single plane of 8 × 2 = 16 bytes. That is
    // the header's size0, and the plane goes out in the second and last call.
    std::vector<uint8_t> plane(4 * 2 * 2, 0);
    {
        IoControl io = IoControl::OpenVideo(QStringLiteral("not-used"));
        io.WriteVideo(0x0102030405060708, 0, 4, 2, plane.data(), 8, nullptr, 0, nullptr, 0);
    }
    constexpr uint8_t kHeader[56] = {
        0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x04, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x18, 0xE7, 0x55, 0xAA, 0xEF, 0x90, 0xB1, 0x3A, 0x00, 0x00, 0x00, 0x00,
    };
    const auto calls = device.CallsAfterClose();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].input, std::vector<uint8_t>(kHeader, kHeader + 56));
}

// Format 3 is unknown and the height is negative. Both writes are dropped before anything is sent,
// including the header.
TEST_F(IoControlTest, UnknownFormatOrBadHeightSendsNothing) {
    orvo_test::FakeDevice device(root_.path(), kCameraFolder0, "OrvoVideoDevice");
    std::vector<uint8_t> plane(1280 * 720 * 2, 0);
    {
        IoControl io = IoControl::OpenVideo(QStringLiteral("not-used"));
        io.WriteVideo(0, 3, 1280, 720, plane.data(), 2560, nullptr, 0, nullptr, 0);
        io.WriteVideo(0, 0, 1280, -720, plane.data(), 2560, nullptr, 0, nullptr, 0);
    }
    EXPECT_TRUE(device.CallsAfterClose().empty());
}

// The three scripted replies answer the header, the first plane and the second plane, in that
// order. The header's refusal (87) does not stop the planes from being sent. The second plane's
// failure (31) is logged as Data1.
TEST_F(IoControlTest, RefusedHeaderIsLoggedAndPlanesAreStillSent) {
    orvo_test::FakeDevice device(root_.path(), kCameraFolder0, "OrvoVideoDevice");
    device.Script({87, {}});
    device.Script({0, {}});
    device.Script({31, {}});
    std::vector<uint8_t> y(16 * 4), uv(16 * 2);
    {
        IoControl io = IoControl::OpenVideo(QStringLiteral("not-used"));
        io.WriteVideo(0, 1, 16, 4, y.data(), 16, uv.data(), 16, nullptr, 0);
    }
    EXPECT_EQ(device.CallsAfterClose().size(), 3u);
    EXPECT_TRUE(log_.Contains("IoControl:DeviceIoControl Error: 87 (The parameter is incorrect.)"));
    EXPECT_TRUE(
        log_.Contains("IoControl:DeviceIoControl Data1 Send Error: 31 (A device attached "
                      "to the system is not functioning.)"));
}

// Everything goes in one 0x0022E000 call: a 32-byte header followed by the samples unchanged. In
// the header, the arguments 2 and 0 fill bytes 8–15, 960000 (0x0EA600) fills bytes 16–23 and the
// sample byte count 8 fills bytes 24–31, all little-endian.
TEST_F(IoControlTest, AudioPacketCarriesHeaderAndSamples) {
    orvo_test::FakeDevice device(root_.path(), kMediaFolder0, "OrvoAudioDevice");
    const std::vector<uint8_t> samples = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        IoControl io = IoControl::OpenAudio(QStringLiteral("not-used-for-now"));
        io.WriteAudio(2, 0, samples.data(), samples.size(), 960000);
    }
    const auto calls = device.CallsAfterClose();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 0x0022E000u);
    std::vector<uint8_t> expected = {0x8C, 0x08, 0xD4, 0x46, 0xA8, 0x86, 0x83, 0x00,
                                     0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0xA6, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_EQ(calls[0].input, expected);
}

TEST_F(IoControlTest, StatusQueries) {
    orvo_test::FakeDevice camera(root_.path(), kCameraFolder0, "OrvoVideoDevice");
    orvo_test::FakeDevice mic(root_.path(), kMediaFolder0, "OrvoAudioDevice");
    IoControl video = IoControl::OpenVideo(QStringLiteral("not-used"));
    IoControl audio = IoControl::OpenAudio(QStringLiteral("not-used-for-now"));

    // A full reply is four 32-bit words. The first word is the return value and the other three go
    // to the out-parameters.
    std::vector<uint8_t> words;
    platform::ByteWriter w(&words);
    for (uint32_t v : {1u, 7u, 1080u, 9u})
        w.WriteU32(v);
    camera.Script({0, words});
    // The same reply cut to 12 bytes is too short and must count as a failure.
    camera.Script({0, std::vector<uint8_t>(words.begin(), words.begin() + 12)});
    camera.Script({31, {}});

    // The outputs are primed with 100 so that a failed query can be seen to leave them untouched.
    uint32_t w1 = 100, height = 100, w3 = 100;
    EXPECT_EQ(video.VideoStatus(&w1, &height, &w3), 1u);
    EXPECT_EQ(w1, 7u);
    EXPECT_EQ(height, 1080u);
    EXPECT_EQ(w3, 9u);

    w1 = height = w3 = 100;
    EXPECT_EQ(video.VideoStatus(&w1, &height, &w3), 0xFFFFFFFFu);  // 12-byte reply
    EXPECT_EQ(video.VideoStatus(&w1, &height, &w3), 0xFFFFFFFFu);  // refused
    EXPECT_EQ(w1, 100u);
    EXPECT_EQ(height, 100u);
    EXPECT_EQ(w3, 100u);
    EXPECT_TRUE(log_.Contains("IoControl:DeviceIoControl Error: 31 ("));

    // The handles stay open here, so the test waits for the call count instead of for a close.
    const auto video_calls = camera.WaitForCalls(3);
    ASSERT_EQ(video_calls.size(), 3u);
    EXPECT_EQ(video_calls[0].code, 0x0022E00Cu);
    EXPECT_EQ(video_calls[0].capacity, 16u);
    EXPECT_EQ(video_calls[0].input,
              std::vector<uint8_t>({0x3B, 0x67, 0xAA, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A 4-byte reply gives the audio status. A 2-byte reply is too short and yields 0xFFFFFFFF.
    mic.Script({0, {5, 0, 0, 0}});
    mic.Script({0, {5, 0}});
    EXPECT_EQ(audio.AudioStatus(), 5u);
    EXPECT_EQ(audio.AudioStatus(), 0xFFFFFFFFu);
    const auto audio_calls = mic.WaitForCalls(2);
    EXPECT_EQ(audio_calls[0].code, 0x0022E004u);
    EXPECT_EQ(audio_calls[0].capacity, 4u);
    EXPECT_EQ(audio_calls[0].input, std::vector<uint8_t>({0x3B, 0x67, 0xAA, 0x0E}));
}

// The producer goes away after the open has succeeded. Later writes and queries then log error
// 1167 and return the failure value, and nothing throws.
TEST_F(IoControlTest, VanishedDeviceMakesCallsFailWithoutThrowing) {
    auto device =
        std::make_unique<orvo_test::FakeDevice>(root_.path(), kMediaFolder0, "OrvoAudioDevice");
    IoControl audio = IoControl::OpenAudio(QStringLiteral("not-used-for-now"));
    device.reset();
    const uint8_t pcm[4] = {};
    audio.WriteAudio(2, 0, pcm, sizeof(pcm), 0);
    EXPECT_EQ(audio.AudioStatus(), 0xFFFFFFFFu);
    EXPECT_TRUE(
        log_.Contains("IoControl:DeviceIoControl Error: 1167 (The device is not connected.)"));
}

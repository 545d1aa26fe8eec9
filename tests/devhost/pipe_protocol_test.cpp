// The pipe records both programs copy by value, against byte offsets written
// out by hand.

#include <gtest/gtest.h>

#include <vector>

#include "common/pipe_protocol.h"
#include "tests/devhost/devhost_test_support.h"

namespace {

using devhost_test::Utf16Field;

// Reads a little-endian u32 at offset o; the top byte is cast first so the 24-bit shift happens in
// uint32_t rather than in a promoted int.
uint32_t U32At(const std::vector<uint8_t>& b, size_t o) {
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}

// Copies size bytes starting at offset, with no bounds check, so callers must stay inside b.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t offset, size_t size) {
    return std::vector<uint8_t>(b.begin() + offset, b.begin() + offset + size);
}

}  // namespace

TEST(PipeProtocolTest, MessagesAreByteExact) {
    // The expected bytes are written out in full, so a change to the header layout, the byte order
    // or the values sent shows up as a mismatch here.
    constexpr uint8_t kVersion[] = {0x00, 0x00, 0xAA, 0x55, 0x04, 0x00,
                                    0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(devpipe::BuildU32Message(devpipe::Cmd_GetVersion, devpipe::kServiceVersion),
              std::vector<uint8_t>(std::begin(kVersion), std::end(kVersion)));

    // The error text follows the header as single bytes with no terminating zero.
    constexpr uint8_t kUnknown[] = {0x01, 0x00, 0xAA, 0x55, 0x0F, 0x00, 0x00, 0x00,
                                    'U',  'n',  'k',  'n',  'o',  'w',  'n',  ' ',
                                    'c',  'o',  'm',  'm',  'a',  'n',  'd'};
    EXPECT_EQ(devpipe::BuildErrorMessage("Unknown command"),
              std::vector<uint8_t>(std::begin(kUnknown), std::end(kUnknown)));
}

TEST(PipeProtocolTest, AudioDeviceInfoFieldsSitAtTheirOffsets) {
    // Every field gets a different value, so a field written at the wrong offset would show up.
    devpipe::AudioDeviceInfo info;
    info.instance_id = u"ROOT\\MEDIA\\0000";
    info.service = u"orvovad_componentizedaudio";
    info.config_flags = 0x11223344;
    info.problem_code = 28;
    info.endpoint_name = u"Orvo Virtual Microphone";
    info.endpoint_config_flags = 0x55667788;
    info.endpoint_problem_code = 10;
    info.driver_date = 0x0102030405060708ull;
    info.driver_version = u"0.8.2.0";
    std::vector<uint8_t> bytes;
    devpipe::Encode(info, &bytes);

    // 2072 bytes is four string fields of 256 UTF-16 units, 512 bytes each, plus four u32 values
    // and an 8-byte date: 2048 + 16 + 8.
    ASSERT_EQ(bytes.size(), 2072u);
    EXPECT_EQ(Slice(bytes, 0, 512), Utf16Field(u"ROOT\\MEDIA\\0000", 256));
    EXPECT_EQ(Slice(bytes, 512, 512), Utf16Field(u"orvovad_componentizedaudio", 256));
    EXPECT_EQ(U32At(bytes, 1024), 0x11223344u);
    EXPECT_EQ(U32At(bytes, 1028), 28u);
    EXPECT_EQ(Slice(bytes, 1032, 512), Utf16Field(u"Orvo Virtual Microphone", 256));
    EXPECT_EQ(U32At(bytes, 1544), 0x55667788u);
    EXPECT_EQ(U32At(bytes, 1548), 10u);
    EXPECT_EQ(Slice(bytes, 1552, 8),
              (std::vector<uint8_t>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(Slice(bytes, 1560, 512), Utf16Field(u"0.8.2.0", 256));

    devpipe::AudioDeviceInfo back;
    ASSERT_TRUE(devpipe::Decode(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.instance_id, info.instance_id);
    EXPECT_EQ(back.endpoint_name, info.endpoint_name);
    EXPECT_EQ(back.endpoint_problem_code, 10u);
    EXPECT_EQ(back.driver_date, info.driver_date);
    // A buffer one byte short of the record is refused.
    EXPECT_FALSE(devpipe::Decode(bytes.data(), bytes.size() - 1, &back));
}

TEST(PipeProtocolTest, VideoDeviceInfoFieldsSitAtTheirOffsets) {
    devpipe::VideoDeviceInfo info;
    info.instance_id = u"ROOT\\CAMERA\\0003";
    info.service = u"OrvoVideoCamera";
    info.config_flags = 7;
    info.problem_code = 10;
    info.driver_date = 0x1122334455667788ull;
    info.driver_version = u"1.2";
    std::vector<uint8_t> bytes;
    devpipe::Encode(info, &bytes);

    // 1552 bytes is three 512-byte string fields, two u32 values and an 8-byte date: 1536 + 8 + 8.
    ASSERT_EQ(bytes.size(), 1552u);
    EXPECT_EQ(Slice(bytes, 0, 512), Utf16Field(u"ROOT\\CAMERA\\0003", 256));
    EXPECT_EQ(Slice(bytes, 512, 512), Utf16Field(u"OrvoVideoCamera", 256));
    EXPECT_EQ(U32At(bytes, 1024), 7u);
    EXPECT_EQ(U32At(bytes, 1028), 10u);
    // The 64-bit date sits at 1032 as its low 32 bits followed by its high 32 bits.
    EXPECT_EQ(U32At(bytes, 1032), 0x55667788u);
    EXPECT_EQ(U32At(bytes, 1036), 0x11223344u);
    EXPECT_EQ(Slice(bytes, 1040, 512), Utf16Field(u"1.2", 256));
}

TEST(PipeProtocolTest, RequestsRoundTripAndRefuseUnterminatedStrings) {
    devpipe::InstallRequest install{u"/opt/x/VideoDriver/OrvoVideoCamera.inf", u"orvovideocamera"};
    std::vector<uint8_t> bytes;
    devpipe::Encode(install, &bytes);
    // 1280 bytes is a 512-unit path field, 1024 bytes, followed by a 128-unit hardware id field,
    // 256 bytes.
    ASSERT_EQ(bytes.size(), 1280u);
    EXPECT_EQ(Slice(bytes, 1024, 256), Utf16Field(u"orvovideocamera", 128));
    devpipe::InstallRequest back;
    ASSERT_TRUE(devpipe::Decode(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.inf_path, install.inf_path);
    EXPECT_EQ(back.hardware_id, install.hardware_id);

    // A hardware id that fills its 128 characters has no terminator.
    std::vector<uint8_t> unterminated = Utf16Field(u"/x.inf", 512);
    // The path field before it is 512 units, as in an encoded request, so this id lands exactly
    // where Decode looks for it.
    const std::vector<uint8_t> full_id = Utf16Field(std::u16string(128, u'a'), 128);
    unterminated.insert(unterminated.end(), full_id.begin(), full_id.end());
    EXPECT_FALSE(devpipe::Decode(unterminated.data(), unterminated.size(), &back));

    devpipe::RenameRequest rename{3, u"Studio mic"};
    bytes.clear();
    devpipe::Encode(rename, &bytes);
    // 1028 bytes is a u32 followed by a 512-unit name field.
    ASSERT_EQ(bytes.size(), 1028u);
    EXPECT_EQ(U32At(bytes, 0), 3u);
    devpipe::RenameRequest rename_back;
    ASSERT_TRUE(devpipe::Decode(bytes.data(), bytes.size(), &rename_back));
    EXPECT_EQ(rename_back.name, u"Studio mic");
    std::vector<uint8_t> no_zero = devhost_test::U32(0);
    const std::vector<uint8_t> full_name = Utf16Field(std::u16string(512, u'n'), 512);
    no_zero.insert(no_zero.end(), full_name.begin(), full_name.end());
    // A name that fills all 512 units is refused in the same way, since it has no terminator.
    EXPECT_FALSE(devpipe::Decode(no_zero.data(), no_zero.size(), &rename_back));
}

TEST(PipeProtocolTest, LongStringsAreCutInsideTheirFieldWithoutSplittingASurrogatePair) {
    devpipe::VideoDeviceInfo info;
    // 300 characters must come back as 255, which leaves the terminator room in a 256-unit field.
    info.instance_id = std::u16string(300, u'x');
    // 254 characters, then a pair that would straddle the 255-character limit.
    info.service = std::u16string(254, u's') + u"\U0001F3A5";
    std::vector<uint8_t> bytes;
    devpipe::Encode(info, &bytes);
    ASSERT_EQ(bytes.size(), 1552u);
    devpipe::VideoDeviceInfo back;
    ASSERT_TRUE(devpipe::Decode(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.instance_id, std::u16string(255, u'x'));
    // The pair is dropped as a whole, leaving 254 characters instead of a lone high surrogate.
    EXPECT_EQ(back.service, std::u16string(254, u's'));
    EXPECT_EQ(U32At(bytes, 1024), 0u) << "a long string spilled into the next field";
}

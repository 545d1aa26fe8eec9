// The virtual camera and microphone stand-ins over real sockets: the producer
// end goes through the device layer the product uses, readers through plain
// sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "orvo-devhost/vdev/virtual_device.h"
#include "platform/byte_io.h"
#include "platform/unix_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/vdev/vdev_test_support.h"

namespace {

using namespace std::chrono_literals;
using vdev::DeviceKind;
using vdev_test::AudioPacket;
using vdev_test::ConsistentHeader;
using vdev_test::HeaderBytes;
using vdev_test::HeaderFields;
using vdev_test::MakePicture;
using vdev_test::Picture;
using vdev_test::Producer;
using vdev_test::Reader;
using vdev_test::Samples;
using vdev_test::StatusQuery;
using vdev_test::WaitUntil;

// Upper bound on every wait for a record, a status change or a reader count; a wait that runs past
// it fails the test instead of hanging the run.
constexpr auto kRecordTimeout = 5s;

// A device of the given kind under a fresh root that the device layer uses too.
class DeviceTest : public ::testing::Test {
protected:
    // The second argument to Start is 1 for a camera and 2 for a microphone, the same values the
    // lifetime tests pass. ASSERT_TRUE ends only this helper, reporting the device layer's error
    // text when Start fails.
    void StartDevice(DeviceKind kind) {
        // Recorded before Start so FolderName and OpenProducer pick the folder and socket names
        // that match this kind.
        kind_ = kind;
        std::string error;
        device_ = vdev::VirtualDevice::Start(kind, kind == DeviceKind::kCamera ? 1 : 2,
                                             root_.path(), &error);
        ASSERT_TRUE(device_) << error;
    }

    // The folder name relative to the root: Producer::Open takes this form, while readers take the
    // absolute path that Folder builds.
    std::string FolderName() const {
        return kind_ == DeviceKind::kCamera ? vdev_test::kCameraFolder
                                            : vdev_test::kMicrophoneFolder;
    }
    std::string Folder() const { return root_.path() + "/" + FolderName(); }

    // Opens a producer connection; the status the device answers the open with is written to
    // *status, so tests can check refusals such as a sharing violation.
    Producer OpenProducer(uint32_t* status) {
        return Producer::Open(
            FolderName(),
            kind_ == DeviceKind::kCamera ? vdev_test::kCameraSocket : vdev_test::kMicrophoneSocket,
            status);
    }

    // Overload for tests that expect the open to succeed; it uses EXPECT rather than ASSERT
    // because a fatal assertion cannot be used in a function that returns a value.
    Producer OpenProducer() {
        uint32_t status = 0;
        Producer producer = OpenProducer(&status);
        EXPECT_EQ(status, vdev_test::kStatusOk);
        return producer;
    }

    // Member order matters: root_ is built before env_, which reads root_.path(), and device_
    // comes last so it is destroyed first, while its root and the environment variable are still
    // in place.
    orvo_test::TempDir root_;
    // Producer::Open is given only a folder name, so this variable is what points it at the same
    // root the device was started under.
    orvo_test::ScopedEnv env_{"ORVO_DEVICE_ROOT", root_.path()};
    DeviceKind kind_ = DeviceKind::kUnknown;
    std::unique_ptr<vdev::VirtualDevice> device_;
};

// --- Refused calls -------------------------------------------------------

struct Step {
    // code is the request code, input the request body, capacity the reply room the producer
    // offers, and expected_status the status the device must answer; any nonzero value counts as a
    // refusal in the test below.
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t capacity;
    uint32_t expected_status;
};

// The steps run in order over one producer connection to a device of this kind.
struct RefusalCase {
    std::string name;
    DeviceKind kind;
    std::vector<Step> steps;
};

// Test names show the case's name, not its bytes.
void PrintTo(const RefusalCase& refusal, std::ostream* out) {
    *out << refusal.name;
}

// fields is taken by value, so change edits a copy and the consistent header the caller holds
// stays intact for the next case.
template <typename Change>
std::vector<uint8_t> Spoiled(HeaderFields fields, Change change) {
    change(fields);
    return HeaderBytes(fields);
}

// Only the length of a plane matters to the cases; the fill byte just makes the bytes nonzero.
std::vector<uint8_t> Plane(uint32_t size) {
    return std::vector<uint8_t>(size, 0x5A);
}

// Every case is a run of calls, usually one or more refused, some after an accepted header, and
// several end with a plane that must also be refused, showing the refused call left no picture
// pending.
std::vector<RefusalCase> RefusalCases() {
    using namespace vdev_test;
    // 64x48 with 8 bytes of padding per row.
    const HeaderFields i420 = ConsistentHeader(kI420, 64, 48, 8);  // planes 3456, 960, 960
    // NV12 interleaves both chroma halves into one plane with the luma stride: 72 * 24 = 1728.
    const HeaderFields nv12 = ConsistentHeader(kNv12, 64, 48, 8);  // planes 3456, 1728
    // YUYV packs two bytes per pixel into one plane: stride 64 * 2 + 8 = 136, and 136 * 48 = 6528.
    const HeaderFields yuyv = ConsistentHeader(kYuyv, 64, 48, 8);  // plane 6528
    constexpr uint32_t kBad = kStatusInvalidParameter;
    const DeviceKind camera = DeviceKind::kCamera;
    const DeviceKind microphone = DeviceKind::kMicrophone;
    // A header step; with kBad, a plane sent after it must find nothing pending.
    const auto header = [&](std::vector<uint8_t> bytes, uint32_t expected) {
        // A header asks for no reply bytes, so capacity is 0.
        return Step{kFrameHeaderCode, std::move(bytes), 0, expected};
    };
    // A luma-sized plane that would be the right next call had the preceding header been accepted.
    const Step orphan_plane{kPlaneCode, Plane(i420.size0), 0, kBad};

    // The i420 header with its last byte removed, or with one zero byte appended, so that only the
    // length is wrong.
    std::vector<uint8_t> short_header = HeaderBytes(i420);
    short_header.pop_back();
    std::vector<uint8_t> long_header = HeaderBytes(i420);
    long_header.push_back(0);
    // An audio packet with no samples, minus one byte: one byte shorter than the audio header
    // alone.
    std::vector<uint8_t> short_of_header = AudioPacket(0, {});
    short_of_header.pop_back();

    // In the geometry cases the sizes follow the changed stride, so only the rule under test
    // fails: YUYV stride 126 is below 2 * 64 = 128, NV12 luma stride 62 is below width 64, and
    // ChromaSizeOfFullHeight declares 72 * 48 = 3456 chroma bytes where 72 * 24 = 1728 are due.
    // ZeroHeight also zeroes the sizes for the same reason. In PlaneCodeForLastPlane, plane 0 is
    // accepted but plane 1, the last NV12 plane, is refused under kPlaneCode; that drops the
    // picture, so resending it under kLastPlaneCode is refused too.
    return {
        {"HeaderWithWrongMagic",
         camera,
         {header(Spoiled(i420, [](auto& f) { f.magic ^= 1; }), kBad), orphan_plane}},
        // Only the upper half differs: a device reading a u32 there would pass it.
        {"HeaderWithWrongSecondMagic",
         camera,
         {header(Spoiled(i420, [](auto& f) { f.magic2 |= 1ull << 32; }), kBad), orphan_plane}},
        {"HeaderOneByteShort", camera, {header(short_header, kBad), orphan_plane}},
        {"HeaderOneByteLong", camera, {header(long_header, kBad), orphan_plane}},
        {"UnknownFormat", camera, {header(Spoiled(i420, [](auto& f) { f.format = 3; }), kBad)}},
        {"ZeroWidth", camera, {header(Spoiled(i420, [](auto& f) { f.width = 0; }), kBad)}},
        {"ZeroHeight",
         camera,
         {header(Spoiled(i420, [](auto& f) { f.height = 0, f.size0 = f.size1 = f.size2 = 0; }),
                 kBad)}},
        {"NegativeHeight", camera, {header(Spoiled(i420, [](auto& f) { f.height = -48; }), kBad)}},
        {"PackedStrideBelowTwiceWidth",
         camera,
         {header(Spoiled(yuyv, [](auto& f) { f.stride0 = 126, f.size0 = 126 * 48; }), kBad)}},
        {"LumaStrideBelowWidth",
         camera,
         {header(Spoiled(nv12, [](auto& f) { f.stride0 = 62, f.size0 = 62 * 48; }), kBad)}},
        {"LumaSizeOffByOne",
         camera,
         {header(Spoiled(i420, [](auto& f) { f.size0 -= 1; }), kBad), orphan_plane}},
        {"ChromaSizeOfFullHeight",
         camera,
         {header(Spoiled(nv12, [](auto& f) { f.size1 = f.stride1 * 48; }), kBad)}},
        {"Nv12WithThirdPlane",
         camera,
         {header(Spoiled(nv12, [](auto& f) { f.stride2 = 40, f.size2 = 960; }), kBad)}},
        {"I420WithoutThirdPlane",
         camera,
         {header(Spoiled(i420, [](auto& f) { f.stride2 = 0, f.size2 = 0; }), kBad)}},
        {"PackedWithSecondPlane",
         camera,
         {header(Spoiled(yuyv, [](auto& f) { f.stride1 = 64, f.size1 = 1536; }), kBad)}},
        {"PlanesWithoutHeader",
         camera,
         {{kPlaneCode, Plane(i420.size0), 0, kBad}, {kLastPlaneCode, Plane(i420.size0), 0, kBad}}},
        // The size fits plane 1; plane 0 was due. The picture is dropped, so
        // the plane that was due is refused too.
        {"SecondPlaneFirst",
         camera,
         {header(HeaderBytes(i420), 0),
          {kPlaneCode, Plane(i420.size1), 0, kBad},
          {kPlaneCode, Plane(i420.size0), 0, kBad}}},
        {"PlaneOneByteShort",
         camera,
         {header(HeaderBytes(i420), 0),
          {kPlaneCode, Plane(i420.size0 - 1), 0, kBad},
          {kPlaneCode, Plane(i420.size0), 0, kBad}}},
        {"LastPlaneCodeBeforeLastPlane",
         camera,
         {header(HeaderBytes(i420), 0),
          {kLastPlaneCode, Plane(i420.size0), 0, kBad},
          {kPlaneCode, Plane(i420.size0), 0, kBad}}},
        {"PlaneCodeForLastPlane",
         camera,
         {header(HeaderBytes(nv12), 0),
          {kPlaneCode, Plane(nv12.size0), 0, 0},
          {kPlaneCode, Plane(nv12.size1), 0, kBad},
          {kLastPlaneCode, Plane(nv12.size1), 0, kBad}}},
        // After the NV12 header only NV12's plane 0 is due, not the rest of the I420 picture.
        {"NewHeaderReplacesUnfinishedPicture",
         camera,
         {header(HeaderBytes(i420), 0),
          {kPlaneCode, Plane(i420.size0), 0, 0},
          header(HeaderBytes(nv12), 0),
          {kPlaneCode, Plane(i420.size1), 0, kBad}}},
        {"CameraUnknownCodes",
         camera,
         {{0x0022E010, {}, 0, kStatusInvalidFunction}, {0, {}, 0, kStatusInvalidFunction}}},
        {"CameraStatusQueryWithWrongMagic",
         camera,
         {{kCameraStatusCode, StatusQuery(16, 0x0EAA673C), 16, kBad}}},
        {"CameraStatusQueryOfWrongSize",
         camera,
         {{kCameraStatusCode, StatusQuery(12), 16, kBad},
          {kCameraStatusCode, StatusQuery(20), 16, kBad}}},
        {"CameraStatusReplyWithoutRoom",
         camera,
         {{kCameraStatusCode, StatusQuery(16), 15, kStatusInsufficientBuffer}}},

        {"AudioWithWrongMagic",
         microphone,
         {{kAudioPacketCode, AudioPacket(0, Samples(16, 1), 0x46D4088D), 0, kBad}}},
        {"AudioWithWrongSecondMagic",
         microphone,
         {{kAudioPacketCode, AudioPacket(0, Samples(16, 1), 0x46D4088C, 0x008386A9), 0, kBad}}},
        {"AudioShorterThanDeclared",
         microphone,
         {{kAudioPacketCode, AudioPacket(0, Samples(15, 1), 0x46D4088C, 0x008386A8, 16), 0, kBad}}},
        {"AudioLongerThanDeclared",
         microphone,
         {{kAudioPacketCode, AudioPacket(0, Samples(17, 1), 0x46D4088C, 0x008386A8, 16), 0, kBad}}},
        {"AudioShorterThanItsHeader",
         microphone,
         {{kAudioPacketCode, short_of_header, 0, kBad}, {kAudioPacketCode, {}, 0, kBad}}},
        {"MicrophoneUnknownCodes",
         microphone,
         {{kLastPlaneCode, {}, 0, kStatusInvalidFunction},
          {kCameraStatusCode, StatusQuery(16), 16, kStatusInvalidFunction}}},
        {"MicrophoneStatusQueryOfCameraSize",
         microphone,
         {{kMicrophoneStatusCode, StatusQuery(16), 16, kBad}}},
        {"MicrophoneStatusQueryWithWrongMagic",
         microphone,
         {{kMicrophoneStatusCode, StatusQuery(4, 0x0EAA673A), 4, kBad}}},
        {"MicrophoneStatusReplyWithoutRoom",
         microphone,
         {{kMicrophoneStatusCode, StatusQuery(4), 3, kStatusInsufficientBuffer}}},
    };
}

// Runs one table case against its own device, root and reader.
class RefusedCallTest : public DeviceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedCallTest, IsAnsweredWithItsStatusAndNothingReachesReaders) {
    const RefusalCase& refusal = GetParam();
    StartDevice(refusal.kind);
    // The second argument is the height the reader announces; the camera status test sees it come
    // back in the status words.
    Reader reader(Folder(), 720);
    ASSERT_TRUE(reader.connected());
    // Opened after the reader connects, so the reader is already there when the final record is
    // completed.
    Producer producer = OpenProducer();

    // Counts only steps expected to fail; matching the device's requests_refused shows each
    // refused call is counted once and accepted ones not at all.
    uint64_t refused = 0;
    for (size_t i = 0; i < refusal.steps.size(); ++i) {
        const Step& step = refusal.steps[i];
        // The step index in the message tells which call of a multi-step case went wrong.
        EXPECT_EQ(producer.Call(step.code, step.input, step.capacity), step.expected_status)
            << "step " << i;
        if (step.expected_status != 0)
            ++refused;
    }
    EXPECT_EQ(device_->activity().requests_refused, refused);

    // The device still works, and the first record its reader sees is the
    // next valid one: nothing refused or dropped was completed on the way.
    std::vector<uint8_t> expected;
    // The check record differs from the table's 64x48 headers, so it must be completed from
    // scratch by Send's own calls.
    if (refusal.kind == DeviceKind::kCamera) {
        const Picture picture = MakePicture(vdev_test::kNv12, 32, 16, 77);
        ASSERT_EQ(producer.Send(picture), vdev_test::kStatusOk);
        // Record() gives the bytes a reader must receive for this picture.
        expected = picture.Record();
    } else {
        // For the microphone the record a reader gets is the packet bytes as sent.
        expected = AudioPacket(5, Samples(64, 9));
        ASSERT_EQ(producer.Call(vdev_test::kAudioPacketCode, expected), vdev_test::kStatusOk);
    }
    // Next yields an optional record; comparing it with a vector is true only if a record arrived
    // within the timeout and equals it, so a refused call that leaked a record fails here.
    EXPECT_EQ(reader.Next(kRecordTimeout), expected);
}

// Test names come from the case names; the PrintTo above keeps gtest from printing the step bytes
// in parameter descriptions.
INSTANTIATE_TEST_SUITE_P(Table, RefusedCallTest, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& info) { return info.param.name; });

// --- Producers -----------------------------------------------------------

TEST_F(DeviceTest, AdmitsOneProducerAtATimeAndForgetsWhatALeavingOneLeftUnfinished) {
    // The first producer stays open while a second one tries.
    StartDevice(DeviceKind::kCamera);
    Reader reader(Folder(), 720);
    uint32_t status = 0;
    Producer first = OpenProducer(&status);
    ASSERT_EQ(status, vdev_test::kStatusOk);

    // A second open while the first is live is answered with a sharing violation and yields no
    // usable producer.
    Producer second = OpenProducer(&status);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(status, vdev_test::kStatusSharingViolation);

    const Picture picture = MakePicture(vdev_test::kI420, 32, 16, 3);
    ASSERT_EQ(first.Send(picture), vdev_test::kStatusOk);
    EXPECT_EQ(reader.Next(kRecordTimeout), picture.Record());

    // Header and plane 0 leave an I420 picture half sent when the connection closes.
    ASSERT_EQ(first.Call(vdev_test::kFrameHeaderCode, picture.header), vdev_test::kStatusOk);
    ASSERT_EQ(first.Call(vdev_test::kPlaneCode, picture.planes[0]), vdev_test::kStatusOk);
    first.Close();

    Producer third = OpenProducer(&status);
    ASSERT_EQ(status, vdev_test::kStatusOk);
    // On the new connection plane 1 is refused: the unfinished picture went away with the old
    // connection instead of waiting for its remaining planes.
    EXPECT_EQ(third.Call(vdev_test::kPlaneCode, picture.planes[1]),
              vdev_test::kStatusInvalidParameter);
    // The reader's next record is this whole picture, so nothing of the abandoned one reached it.
    const Picture next = MakePicture(vdev_test::kI420, 32, 16, 4);
    ASSERT_EQ(third.Send(next), vdev_test::kStatusOk);
    EXPECT_EQ(reader.Next(kRecordTimeout), next.Record());
}

TEST_F(DeviceTest, RequestLengthNoProducerSendsEndsTheConnection) {
    // Talks to the producer socket directly to send request lengths that the Producer helper would
    // not build.
    StartDevice(DeviceKind::kCamera);
    const std::string path = Folder() + "/" + vdev_test::kCameraSocket;
    // Shorter than code and capacity; one past the largest picture a camera
    // takes (a 2160p packed plane); 64 MiB, which once made the device
    // allocate and zero-fill 64 MiB for four bytes; the largest u32.
    constexpr uint32_t kLargestRequest = 8u + 3840u * 2u * 2160u;
    for (const uint32_t length : {0u, 7u, kLargestRequest + 1, 64u * 1024 * 1024, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        int err = 0;
        // A raw connection, opened anew for each length because the device is expected to close
        // the previous one.
        platform::UniqueFd raw = platform::ConnectUnix(path, platform::SocketType::kStream, &err);
        ASSERT_TRUE(raw.valid()) << err;
        // Without a receive timeout a device that neither answered nor closed would block RecvAll
        // forever; with it, the read fails with a timeout error rather than ECONNRESET and the
        // check below fails.
        const timeval timeout{5, 0};
        ::setsockopt(raw.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // The device answers each new connection with a 4-byte status before any request; zero
        // means admitted. The 0xFF fill keeps a failed read from leaving a zero behind.
        uint8_t open_status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        ASSERT_TRUE(platform::RecvAll(raw.get(), open_status, sizeof(open_status), &err));
        ASSERT_EQ(platform::GetU32At(open_status), 0u);

        // Only the 12-byte prefix is sent: length, code and capacity. The body the length
        // announces never follows, so the device must act on the length alone.
        std::vector<uint8_t> request;
        platform::ByteWriter writer(&request);
        writer.WriteU32(length);
        writer.WriteU32(vdev_test::kFrameHeaderCode);
        writer.WriteU32(0);
        ASSERT_TRUE(platform::SendAll(raw.get(), request.data(), request.size(), &err));
        uint8_t byte = 0;
        // The device must close without sending even one byte of reply.
        EXPECT_FALSE(platform::RecvAll(raw.get(), &byte, 1, &err)) << "the device answered";
        EXPECT_EQ(err, ECONNRESET);  // end of stream

        // The device is free again.
        uint32_t status = 0;
        // Succeeds only if the device released the closed raw connection as its producer.
        EXPECT_TRUE(OpenProducer(&status).valid()) << status;
    }
}

// --- Readers -------------------------------------------------------------

class PictureDeliveryTest : public DeviceTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PictureDeliveryTest, ReadersReceiveEveryPictureCompletedAfterTheyConnected) {
    StartDevice(DeviceKind::kCamera);
    // Two readers with different heights, both connected before any picture is sent.
    Reader early(Folder(), 720);
    Reader other(Folder(), 1080);
    Producer producer = OpenProducer();

    // a and b differ in every argument after the format and size, including the last one, which is
    // the presentation time PtsOf reads back, so their records differ.
    const Picture a = MakePicture(GetParam(), 64, 48, 1, 8, 960000);
    const Picture b = MakePicture(GetParam(), 64, 48, 2, 0, 992000);
    ASSERT_EQ(producer.Send(a), vdev_test::kStatusOk);
    // Another last plane after the picture completed belongs to no picture.
    EXPECT_EQ(producer.Call(vdev_test::kLastPlaneCode, a.planes.back()),
              vdev_test::kStatusInvalidParameter);
    // Connects between a and b, so it must get b and never a.
    Reader late(Folder(), 480);
    ASSERT_EQ(producer.Send(b), vdev_test::kStatusOk);

    // Both early readers get a, then b, in order.
    for (Reader* reader : {&early, &other}) {
        EXPECT_EQ(reader->Next(kRecordTimeout), a.Record());
        EXPECT_EQ(reader->Next(kRecordTimeout), b.Record());
    }
    EXPECT_EQ(late.Next(kRecordTimeout), b.Record());
    // Only two records were completed: the refused extra last plane completed nothing.
    EXPECT_EQ(device_->activity().records_completed, 2u);
}

// Each format runs as its own test, named by FormatName.
INSTANTIATE_TEST_SUITE_P(Formats, PictureDeliveryTest,
                         ::testing::Values(vdev_test::kYuyv, vdev_test::kNv12, vdev_test::kI420),
                         [](const auto& info) { return vdev_test::FormatName(info.param); });

TEST_F(DeviceTest, ReadersReceiveAudioPacketsAsWritten) {
    StartDevice(DeviceKind::kMicrophone);
    // Microphone readers announce 0 as their height.
    Reader early(Folder(), 0);
    Producer producer = OpenProducer();

    const std::vector<uint8_t> first = AudioPacket(0, Samples(1920, 1));
    const std::vector<uint8_t> second = AudioPacket(9600, Samples(6, 2));  // odd frame count
    // The early reader is connected for both packets.
    ASSERT_EQ(producer.Call(vdev_test::kAudioPacketCode, first), vdev_test::kStatusOk);
    // Connects after the first packet, so it must see only the second.
    Reader late(Folder(), 0);
    ASSERT_EQ(producer.Call(vdev_test::kAudioPacketCode, second), vdev_test::kStatusOk);

    EXPECT_EQ(early.Next(kRecordTimeout), first);
    EXPECT_EQ(early.Next(kRecordTimeout), second);
    EXPECT_EQ(late.Next(kRecordTimeout), second);
}

// Reads the 64-bit presentation time that follows the first 16 bytes of a picture record. pts
// starts at -1, outside the range the caller accepts, so a read that leaves it unset fails the
// caller's check.
int64_t PtsOf(const std::vector<uint8_t>& record) {
    platform::ByteReader reader(record);
    int64_t pts = -1;
    reader.Skip(16);
    reader.ReadI64(&pts);
    return pts;
}

TEST_F(DeviceTest, ReaderThatNeverReadsLosesWholePicturesAndDoesNotHoldUpTheProducer) {
    StartDevice(DeviceKind::kCamera);
    // This reader connects and then never reads.
    Reader stalled(Folder(), 480);
    Producer producer = OpenProducer();

    // 200 VGA pictures are about 90 MB: far more than the socket and the
    // reader's queue hold, so the device must drop, not wait.
    constexpr int kPictures = 200;
    // If the device waited on the stalled reader, Send would block and this elapsed time would
    // grow past the bound checked below.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i) {
        ASSERT_EQ(
            producer.Send(MakePicture(vdev_test::kI420, 640, 480, static_cast<uint8_t>(i), 0, i)),
            vdev_test::kStatusOk)
            << "picture " << i;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

    std::vector<int64_t> received;
    // Drains whatever the reader's queue and socket still hold; the loop ends at the first second
    // with no record.
    while (auto record = stalled.Next(1s)) {
        const int64_t pts = PtsOf(*record);
        // Stops before an out-of-range pts is used to rebuild the expected picture.
        ASSERT_TRUE(pts >= 0 && pts < kPictures) << pts;
        // Every record that arrives must equal the whole picture with that pts: dropping happens
        // per picture, never part of one.
        EXPECT_EQ(
            *record,
            MakePicture(vdev_test::kI420, 640, 480, static_cast<uint8_t>(pts), 0, pts).Record())
            << "picture " << pts << " arrived damaged";
        received.push_back(pts);
    }
    ASSERT_FALSE(received.empty());
    EXPECT_LT(received.size(), static_cast<size_t>(kPictures));
    // Sorted with no equal neighbours: the survivors arrive in sending order, none twice.
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end());
    // What the reader lost was the older pictures: the newest one is there.
    EXPECT_EQ(received.back(), kPictures - 1);
    // With a single reader, the device's drop count must equal exactly the pictures this reader
    // never got.
    EXPECT_EQ(device_->activity().records_dropped, kPictures - received.size());
}

// --- Status words --------------------------------------------------------

TEST_F(DeviceTest, CameraStatusFollowsTheNewestReaderStillConnected) {
    StartDevice(DeviceKind::kCamera);
    Producer producer = OpenProducer();
    std::vector<uint32_t> words;
    // Polls until the reply has four words, word 0 is nonzero exactly when readers are expected,
    // word 2 is the expected height and words 1 and 3 are zero.
    const auto status_becomes = [&](bool readers, uint32_t height) {
        return WaitUntil(
            [&] {
                words = producer.CameraStatus();
                return words.size() == 4 && (words[0] != 0) == readers && words[1] == 0 &&
                       words[2] == height && words[3] == 0;
            },
            kRecordTimeout);
    };
    // Prints the last polled words when a wait fails.
    const auto show = [&] { return ::testing::PrintToString(words); };

    // With no reader connected, the first query already gives all zeros, so no polling is needed.
    EXPECT_EQ(producer.CameraStatus(), (std::vector<uint32_t>{0, 0, 0, 0}));

    auto reader480 = std::make_unique<Reader>(Folder(), 480);
    EXPECT_TRUE(status_becomes(true, 480)) << show();
    auto reader1080 = std::make_unique<Reader>(Folder(), 1080);
    EXPECT_TRUE(status_becomes(true, 1080)) << show();
    // When the newest reader leaves, the next newest still connected counts again: 1080 back to
    // 480.
    reader1080.reset();
    EXPECT_TRUE(status_becomes(true, 480)) << show();

    // The newest reader stays the one that counts when an older one leaves.
    reader1080 = std::make_unique<Reader>(Folder(), 1080);
    EXPECT_TRUE(status_becomes(true, 1080)) << show();
    reader480.reset();
    // Waits until the device has seen the 480 reader leave; otherwise the check after it could
    // pass only because the status had not yet changed.
    ASSERT_TRUE(WaitUntil([&] { return device_->activity().readers == 1; }, kRecordTimeout));
    EXPECT_TRUE(status_becomes(true, 1080)) << show();

    reader1080.reset();
    // With no readers left the status is zero again, with height 0.
    EXPECT_TRUE(status_becomes(false, 0)) << show();
}

TEST_F(DeviceTest, MicrophoneStatusIsSetWhileAReaderIsConnected) {
    StartDevice(DeviceKind::kMicrophone);
    Producer producer = OpenProducer();
    // MicrophoneStatus yields an optional word; comparing with 0u holds only if a reply came and
    // it is zero.
    EXPECT_EQ(producer.MicrophoneStatus(), 0u);

    // Only whether the word is nonzero is checked, not its value.
    auto reader = std::make_unique<Reader>(Folder(), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return producer.MicrophoneStatus().value_or(0) != 0; }, kRecordTimeout));
    reader.reset();
    EXPECT_TRUE(WaitUntil([&] { return producer.MicrophoneStatus() == 0u; }, kRecordTimeout));
}

// --- Lifetime ------------------------------------------------------------

TEST(VirtualDeviceLifetime, StopsPromptlyWithClientsConnectedAndRemovesItsSockets) {
    // The socket paths built under this root are longer than a socket address holds, so the device
    // and the helpers must still reach them.
    orvo_test::TempDir temp;
    // Socket paths under this root exceed what a socket address holds.
    const std::string root = temp.path() + "/" + std::string(60, 'r');
    orvo_test::ScopedEnv env("ORVO_DEVICE_ROOT", root);
    const std::string folder = root + "/" + vdev_test::kCameraFolder;
    const std::string producer_socket = folder + "/" + vdev_test::kCameraSocket;
    const std::string reader_socket = folder + "/reader";

    std::string error;
    // Start must succeed under a root this long, and the accessors report the full paths.
    auto device = vdev::VirtualDevice::Start(DeviceKind::kCamera, 1, root, &error);
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(device->folder(), folder);
    EXPECT_EQ(device->producer_socket_path(), producer_socket);
    EXPECT_EQ(device->reader_socket_path(), reader_socket);

    // A second device for the same folder would steal the live one's sockets.
    EXPECT_FALSE(vdev::VirtualDevice::Start(DeviceKind::kCamera, 1, root, &error));
    EXPECT_NE(error.find(folder), std::string::npos) << error;

    uint32_t status = 0;
    // The helper also connects through the over-long path.
    Producer producer = Producer::Open(vdev_test::kCameraFolder, vdev_test::kCameraSocket, &status);
    ASSERT_EQ(status, vdev_test::kStatusOk);
    Reader reader(folder, 720);
    // Waits until the device has registered the reader, so the stop below happens with both kinds
    // of client connected.
    ASSERT_TRUE(WaitUntil([&] { return device->activity().readers == 1; }, kRecordTimeout));

    const auto start = std::chrono::steady_clock::now();
    // Destroying the device stops it; it must finish within two seconds even with both clients
    // still connected.
    device.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(std::filesystem::exists(producer_socket));
    EXPECT_FALSE(std::filesystem::exists(reader_socket));
    // A call on the producer left over from before the stop is answered with DeviceNotConnected.
    EXPECT_EQ(producer.Call(vdev_test::kCameraStatusCode, StatusQuery(16), 16),
              vdev_test::kStatusDeviceNotConnected);
    // The reader sees its stream end within two seconds.
    EXPECT_TRUE(reader.SeesEndOfStream(2s));

    // With the sockets removed, a new device starts under the same root.
    device = vdev::VirtualDevice::Start(DeviceKind::kCamera, 1, root, &error);
    EXPECT_TRUE(device) << error;
}

TEST(VirtualDeviceLifetime, StoppingLeavesASuccessorsSocketsAlone) {
    orvo_test::TempDir root;
    std::string error;
    // Started under a plain root, unlike the over-long one above.
    auto old_device = vdev::VirtualDevice::Start(DeviceKind::kMicrophone, 2, root.path(), &error);
    ASSERT_TRUE(old_device) << error;
    // Another host replaced the socket files (the old device looked dead to it).
    const std::string path = old_device->producer_socket_path();
    // Removes the device's producer socket file and listens on a fresh socket at the same path.
    std::filesystem::remove(path);
    int err = 0;
    platform::UniqueFd successor =
        platform::ListenUnix(path, platform::SocketType::kStream, 0666, &err);
    ASSERT_TRUE(successor.valid()) << err;

    // Stopping the old device must leave the successor's socket file at that path in place.
    old_device.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(VirtualDeviceLifetime, RefusesToStartWhatCannotBeServed) {
    orvo_test::TempDir temp;
    std::string error;
    // Refused: an unknown kind, 10000 or -1 as the second argument, and a root that is a regular
    // file.
    EXPECT_FALSE(vdev::VirtualDevice::Start(DeviceKind::kUnknown, 1, temp.path(), &error));
    EXPECT_FALSE(vdev::VirtualDevice::Start(DeviceKind::kCamera, 10000, temp.path(), &error));
    EXPECT_FALSE(vdev::VirtualDevice::Start(DeviceKind::kCamera, -1, temp.path(), &error));

    const std::string file = temp.File("not-a-folder");
    std::ofstream(file) << "x";
    // Cleared so the check below sees only this failure's message, which must name the file.
    error.clear();
    EXPECT_FALSE(vdev::VirtualDevice::Start(DeviceKind::kCamera, 1, file, &error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
}

}  // namespace

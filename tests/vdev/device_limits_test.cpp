// What one local user can take from a device stand-in: memory, descriptors,
// the producer slot, and who may connect at all.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvo-devhost/vdev/interface_path.h"
#include "orvo-devhost/vdev/reader_set.h"
#include "orvo-devhost/vdev/virtual_device.h"
#include "platform/byte_io.h"
#include "platform/unix_socket.h"
#include "tests/support/temp_dir.h"
#include "tests/vdev/vdev_test_support.h"

namespace {

using namespace std::chrono_literals;
using vdev::DeviceKind;
using vdev_test::MakePicture;
using vdev_test::Producer;
using vdev_test::Reader;
using vdev_test::WaitUntil;

class DeviceLimitsTest : public ::testing::Test {
protected:
    void StartCamera(const vdev::DeviceLimits& limits) {
        std::string error;
        device_ = vdev::VirtualDevice::Start(DeviceKind::kCamera, 1, root_.path(), &error, limits);
        ASSERT_TRUE(device_) << error;
    }
    std::string Folder() const { return root_.path() + "/" + vdev_test::kCameraFolder; }

    // A producer connection without the device layer, to send partial requests.
    platform::UniqueFd RawProducer() {
        int err = 0;
        platform::UniqueFd raw = platform::ConnectUnix(Folder() + "/" + vdev_test::kCameraSocket,
                                                       platform::SocketType::kStream, &err);
        EXPECT_TRUE(raw.valid()) << err;
        const timeval timeout{5, 0};
        ::setsockopt(raw.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        uint8_t open_status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        EXPECT_TRUE(platform::RecvAll(raw.get(), open_status, sizeof(open_status), &err));
        EXPECT_EQ(platform::GetU32At(open_status), 0u);
        return raw;
    }

    orvo_test::TempDir root_;
    orvo_test::ScopedEnv env_{"ORVO_DEVICE_ROOT", root_.path()};
    std::unique_ptr<vdev::VirtualDevice> device_;
};

}  // namespace

// A producer that starts a request and stops sending once held the device
// (and its buffer) for ever; it is dropped once its time is up, and the
// device takes the next producer.
TEST_F(DeviceLimitsTest, AStalledRequestLosesTheProducerSlot) {
    vdev::DeviceLimits limits;
    limits.request_timeout = 200ms;
    StartCamera(limits);
    platform::UniqueFd stalled = RawProducer();
    std::vector<uint8_t> start;
    platform::ByteWriter writer(&start);
    writer.WriteU32(8 + 1024 * 1024);  // a plane of 1 MiB announced,
    writer.WriteU32(vdev_test::kPlaneCode);
    writer.WriteU32(0);
    start.resize(start.size() + 100);  // 100 bytes of it sent
    int err = 0;
    ASSERT_TRUE(platform::SendAll(stalled.get(), start.data(), start.size(), &err));

    uint8_t byte = 0;
    EXPECT_FALSE(platform::RecvAll(stalled.get(), &byte, 1, &err)) << "the device answered";
    EXPECT_EQ(err, ECONNRESET) << "the device kept the stalled producer";
    uint32_t status = 0xFFFF;
    Producer next = Producer::Open(vdev_test::kCameraFolder, vdev_test::kCameraSocket, &status);
    EXPECT_EQ(status, vdev_test::kStatusOk);
    // A producer that is merely quiet between pictures keeps its slot.
    ASSERT_TRUE(next.valid());
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(next.Send(MakePicture(vdev_test::kI420, 32, 16, 1)), vdev_test::kStatusOk);
}

// 1,100 reader connections once exhausted the service's descriptors; a
// device now holds at most its limit, closes the rest at once, and drops a
// connection that never says which height it wants.
TEST_F(DeviceLimitsTest, ReadersAreBoundedAndSilentOnesAreDropped) {
    vdev::DeviceLimits limits;
    limits.handshake_timeout = 200ms;
    StartCamera(limits);
    std::vector<std::unique_ptr<Reader>> readers;
    for (size_t i = 0; i < limits.max_readers + 4; ++i)
        readers.push_back(std::make_unique<Reader>(Folder(), 480));
    size_t refused = 0;
    // Closed at once: before or after the handshake went out.
    for (const auto& reader : readers)
        refused += !reader->connected() || reader->SeesEndOfStream(100ms) ? 1 : 0;
    EXPECT_EQ(refused, 4u);
    ASSERT_TRUE(WaitUntil([&] { return device_->activity().readers == limits.max_readers; }, 5s));
    EXPECT_EQ(device_->activity().reader_connections, limits.max_readers);

    readers.clear();
    ASSERT_TRUE(WaitUntil([&] { return device_->activity().reader_connections == 0; }, 5s));
    int err = 0;
    const platform::UniqueFd silent = platform::ConnectUnix(
        Folder() + "/" + vdev::kReaderSocketName, platform::SocketType::kStream, &err);
    ASSERT_TRUE(silent.valid());
    EXPECT_TRUE(WaitUntil([&] { return device_->activity().reader_connections == 1; }, 5s));
    EXPECT_TRUE(WaitUntil([&] { return device_->activity().reader_connections == 0; }, 5s))
        << "a reader without a handshake kept its place";
}

// Stalled readers once held 682 MB of 16 MiB pictures: each kept four
// pictures of its own. A reader that falls behind now keeps the one partly
// sent and the newest; the readers' memory goes with them.
TEST_F(DeviceLimitsTest, AStalledReaderKeepsOnlyTheNewestPicture) {
    StartCamera(vdev::DeviceLimits());
    std::vector<std::unique_ptr<Reader>> stalled;
    for (int i = 0; i < 3; ++i)
        stalled.push_back(std::make_unique<Reader>(Folder(), 720));
    ASSERT_TRUE(WaitUntil([&] { return device_->activity().readers == 3; }, 5s));
    uint32_t status = 0xFFFF;
    Producer producer = Producer::Open(vdev_test::kCameraFolder, vdev_test::kCameraSocket, &status);
    ASSERT_TRUE(producer.valid()) << status;
    constexpr int kPictures = 30;
    for (int i = 0; i < kPictures; ++i) {
        ASSERT_EQ(
            producer.Send(MakePicture(vdev_test::kYuyv, 1280, 720, static_cast<uint8_t>(i), 0, i)),
            vdev_test::kStatusOk);
        EXPECT_LE(device_->activity().longest_reader_queue,
                  vdev::VirtualDevice::kPictureQueueLimit + 1);
    }
    EXPECT_GT(device_->activity().records_dropped, 0u);
    // What a stalled reader finds: at most the picture that was under way,
    // then the newest.
    std::vector<int64_t> received;
    while (auto record = stalled[0]->Next(1s)) {
        platform::ByteReader reader(*record);
        int64_t pts = -1;
        reader.Skip(16);
        reader.ReadI64(&pts);
        received.push_back(pts);
    }
    ASSERT_FALSE(received.empty());
    EXPECT_LE(received.size(), 2u + 2u) << "the socket holds a picture or two besides";
    EXPECT_EQ(received.back(), kPictures - 1);

    stalled.clear();
    EXPECT_TRUE(WaitUntil([&] { return device_->activity().reader_connections == 0; }, 5s));
    EXPECT_EQ(device_->activity().longest_reader_queue, 0u);
}

// The sockets carry a user's picture and sound: 0660 with the desktop's
// camera or sound group when the service runs as root, 0600 otherwise.
TEST(DeviceAccessTest, SocketsAdmitOnlyTheRightUsers) {
    orvo_test::TempDir root;
    for (const DeviceKind kind : {DeviceKind::kCamera, DeviceKind::kMicrophone}) {
        SCOPED_TRACE(vdev::DeviceKindName(kind));
        std::string error;
        const auto device = vdev::VirtualDevice::Start(kind, 3, root.path(), &error);
        ASSERT_TRUE(device) << error;
        gid_t expected_group = ::getegid();
        unsigned expected_mode = 0600;
        if (::geteuid() == 0) {
            expected_mode = 0660;
            const group* desktop = ::getgrnam(kind == DeviceKind::kCamera ? "video" : "audio");
            expected_group = desktop != nullptr ? desktop->gr_gid : 0;
        }
        for (const std::string& path :
             {device->producer_socket_path(), device->reader_socket_path()}) {
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, expected_mode) << path;
            EXPECT_EQ(info.st_gid, expected_group) << path;
        }
    }
}

// Each instance id has its own folder (a device of another class once
// shared the camera's); a folder that is a link is not served.
TEST(DeviceAccessTest, FoldersFollowTheInstanceIdAndLinksAreRefused) {
    struct Case {
        DeviceKind kind;
        const char* instance_id;
        const char* folder;  // empty: refused
    };
    const Case cases[] = {
        {DeviceKind::kCamera, "ROOT\\CAMERA\\0000",
         "ROOT#CAMERA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc2051}"},
        {DeviceKind::kCamera, "ROOT\\AAA\\0000",
         "ROOT#AAA#0000#{5b40f186-6d4a-48a6-8348-815d7ddc2051}"},
        {DeviceKind::kMicrophone, "ROOT\\MEDIA\\0012",
         "ROOT#MEDIA#0012#{5b40f186-6d4a-48a6-8348-815d7ddc201a}"},
        {DeviceKind::kCamera, "ROOT\\..\\0000", ""},
        {DeviceKind::kCamera, "ROOT/CAMERA/0000", ""},
        {DeviceKind::kCamera, "", ""},
        {DeviceKind::kUnknown, "ROOT\\CAMERA\\0000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance_id);
        EXPECT_EQ(vdev::InterfaceFolderNameForInstance(c.kind, c.instance_id), c.folder);
    }
    EXPECT_EQ(vdev::InterfaceFolderNameForInstance(DeviceKind::kCamera, std::string(201, 'A')), "");

    orvo_test::TempDir root;
    const std::string elsewhere = root.File("elsewhere");
    const std::string link = root.File("ROOT#CAMERA#0000#link");
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, link);
    std::string error;
    EXPECT_FALSE(vdev::VirtualDevice::StartInFolder(DeviceKind::kCamera, link, &error));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "sockets were made through the link";
}

// With no descriptor left, accept() fails and the connection stays queued:
// the listener stays readable. The reader set says so, so the device stops
// watching the listener for a moment instead of waking at once, again and
// again (a device thread once spun at 100% that way).
TEST(ReaderSetTest, AcceptingWithoutDescriptorsLeftIsReported) {
    orvo_test::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int err = 0;
        const std::string path = dir.File("reader");
        const platform::UniqueFd listener =
            platform::ListenUnix(path, platform::SocketType::kStream, 0600, &err);
        const platform::UniqueFd client =
            platform::ConnectUnix(path, platform::SocketType::kStream, &err);
        vdev::ReaderSet readers(vdev::ReaderSet::Limits{});
        // No descriptor number is free below the limit any more.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
        if (!listener.valid() || !client.valid() || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(2);
        const bool accepted = readers.AcceptPending(listener.get(), vdev::ReaderSet::Clock::now());
        ::_exit(!accepted && readers.connections() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

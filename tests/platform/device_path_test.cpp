/*
 * Tests three device-side rules. A device interface path becomes a socket path under a root
 * folder, Unix sockets still listen, connect and pass data at paths longer than sun_path, and
 * opening a device where no socket file exists fails with code 2, the not-found code.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/device_io.h"
#include "platform/unix_socket.h"
#include "tests/support/temp_dir.h"

TEST(DevicePathTest, InterfacePathMapsToSocketUnderRoot) {
    EXPECT_EQ(platform::DeviceSocketPath(
                  QStringLiteral("\\??\\ROOT#CAMERA#0003#{5b40f186-6d4a-48a6-8348-815d7ddc2051}"
                                 "\\OrvoVideoDevice"),
                  "/run/orvo/devices"),
              "/run/orvo/devices/ROOT#CAMERA#0003#{5b40f186-6d4a-48a6-8348-815d7ddc2051}/"
              "OrvoVideoDevice");
}

// sun_path holds 108 bytes; deep device roots must still work.
TEST(UnixSocketTest, PathsLongerThanSunPathConnect) {
    orvo_test::TempDir dir;
    std::string deep = dir.path();
    // Each pass adds 14 bytes, so the loop stops once the path passes 150 bytes, well beyond the
    // 108 that sun_path holds. Every mkdir must succeed because the next level is made inside it.
    while (deep.size() < 150) {
        deep += "/deeper-folder";
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    const std::string path = deep + "/socket";
    int err = 0;
    platform::UniqueFd listener =
        platform::ListenUnix(path, platform::SocketType::kStream, 0600, &err);
    ASSERT_TRUE(listener.valid()) << err;
    platform::UniqueFd client = platform::ConnectUnix(path, platform::SocketType::kStream, &err);
    ASSERT_TRUE(client.valid()) << err;
    // The accepted descriptor is the server end. sizeof(msg) is 6, so the terminating NUL travels
    // too, which is what lets EXPECT_STREQ compare the received buffer.
    platform::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(peer.valid());
    const char msg[] = "hello";
    ASSERT_TRUE(platform::SendAll(client.get(), msg, sizeof(msg), &err));
    char got[sizeof(msg)] = {};
    ASSERT_TRUE(platform::RecvAll(peer.get(), got, sizeof(got), &err));
    EXPECT_STREQ(got, msg);
}

TEST(DeviceIoTest, OpenFailsWithFileNotFoundWhenNobodyListens) {
    orvo_test::TempDir dir;
    // The root points at an empty temporary folder, so no socket file exists. Code 2 is also what
    // ENOENT maps to.
    orvo_test::ScopedEnv root("ORVO_DEVICE_ROOT", dir.path());
    uint32_t error = 0;
    platform::DeviceHandle h = platform::DeviceHandle::Open(
        QStringLiteral("\\??\\ROOT#CAMERA#0000#{x}\\OrvoVideoDevice"), &error);
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(error, 2u);
}

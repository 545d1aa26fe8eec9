// Socket files made with their permissions before they exist, so nothing is
// ever changed by path afterwards (a path can be swapped for a link).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/unix_socket.h"
#include "tests/support/temp_dir.h"

namespace {

// Restores the umask a case changed.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(UnixSocketTest, ListeningSocketsGetExactlyTheirModeWhateverTheUmask) {
    orvo_test::TempDir dir;
    struct Case {
        mode_t umask;
        unsigned mode;
    };
    for (const Case c : {Case{077, 0666}, Case{022, 0660}, Case{0, 0600}, Case{077, 0660}}) {
        SCOPED_TRACE(testing::Message() << std::oct << c.umask << " " << c.mode);
        const ScopedUmask mask(c.umask);
        const std::string path = dir.File("socket");
        int err = 0;
        const platform::UniqueFd fd =
            platform::ListenUnix(path, platform::SocketType::kStream, c.mode, &err);
        ASSERT_TRUE(fd.valid()) << err;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(::umask(c.umask), c.umask) << "the umask was left changed";
        ::unlink(path.c_str());
    }
}

TEST(UnixSocketTest, TheGroupIsSetAtCreationOrTheSocketIsRefused) {
    orvo_test::TempDir dir;
    const std::string path = dir.File("socket");
    int err = 0;
    // Some group the process is not in: root may give it, others may not.
    constexpr long kOtherGroup = 54321;
    const platform::UniqueFd fd =
        platform::ListenUnix(path, platform::SocketType::kSeqPacket, 0660, &err, kOtherGroup);
    if (::geteuid() != 0) {
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(err, EPERM);
        return;
    }
    ASSERT_TRUE(fd.valid()) << err;
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, static_cast<gid_t>(kOtherGroup));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    // Only the binding thread's file-system group changed, and only for the bind.
    const std::string file = dir.File("file");
    ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, ::getegid());
}

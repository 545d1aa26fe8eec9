#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/single_instance.h"
#include "tests/support/temp_dir.h"

namespace {

// Starts a child that creates the segment and holds it until killed; returns
// its pid once the segment exists.
pid_t StartHolder(const std::string& key) {
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        platform::SharedMemory mem(key);
        const char ok = mem.Create(1) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    return ok == '1' ? pid : -1;
}

void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    // A private runtime folder keeps these keys away from a real instance.
    orvo_test::TempDir runtime_;
    orvo_test::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path()};
};

}  // namespace

TEST_F(SingleInstanceTest, LiveSegmentIsSeenAndOneLeftByKilledProcessIsNot) {
    const std::string key = "single instance test: segment";
    const pid_t holder = StartHolder(key);
    ASSERT_GT(holder, 0);

    {
        platform::SharedMemory second(key);
        EXPECT_TRUE(second.Attach());
    }
    // Our detach must not take the holder's segment away.
    {
        platform::SharedMemory third(key);
        EXPECT_TRUE(third.Attach());
    }

    // SIGKILL runs no destructor; the System V segment stays behind.
    Kill(holder);
    platform::SharedMemory next(key);
    EXPECT_FALSE(next.Attach());
    EXPECT_TRUE(next.Create(1));

    platform::SharedMemory another(key);
    EXPECT_TRUE(another.Attach());
}

TEST_F(SingleInstanceTest, AcquisitionOfKilledHolderIsUndone) {
    const std::string key = "single instance test: semaphore";
    platform::SystemSemaphore sem(key, 1);
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        platform::SystemSemaphore child(key, 1);
        const char ok = child.Acquire() ? '1' : '0';
        (void)!::write(held[1], &ok, 1);
        for (;;)
            ::pause();
    }
    char ok = 0;
    ASSERT_EQ(::read(held[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    ::close(held[0]);
    ::close(held[1]);
    Kill(pid);
    // Without the kernel's undo the count would stay 0 and this would time out.
    ASSERT_TRUE(sem.Acquire());
    EXPECT_TRUE(sem.Release());
}

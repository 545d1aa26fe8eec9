// The watchdog that bounds every Secret Service call: it cancels the call's
// GCancellable once the time-out passes, and never after it was released.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/credentials_secret_service.h"

namespace {

using platform::secrets::Deadline;

TEST(DeadlineTest, CancelsOncePassedAndNotBefore) {
    Deadline deadline(50);
    EXPECT_FALSE(g_cancellable_is_cancelled(deadline.cancellable()));
    const auto start = std::chrono::steady_clock::now();
    while (!g_cancellable_is_cancelled(deadline.cancellable()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(g_cancellable_is_cancelled(deadline.cancellable()));
    EXPECT_TRUE(deadline.expired());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

TEST(DeadlineTest, ReleasedEarlyItNeitherCancelsNorWaits) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        Deadline deadline(60000);
        EXPECT_FALSE(deadline.expired());
        EXPECT_FALSE(g_cancellable_is_cancelled(deadline.cancellable()));
    }
    // Twenty one-minute deadlines released at once: the watchdogs are woken,
    // not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace

/*
 * Checks that numeric system error codes get fixed message texts, falling back to "Unknown error
 * N", and that errno values map onto those codes.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/system_error.h"

TEST(SystemErrorTest, TextsForKnownAndUnknownCodes) {
    EXPECT_EQ(platform::SystemErrorText(2), "The system cannot find the file specified.");
    EXPECT_EQ(platform::SystemErrorText(32),
              "The process cannot access the file because it is being used by another process.");
    EXPECT_EQ(platform::SystemErrorText(1167), "The device is not connected.");
    EXPECT_EQ(platform::SystemErrorText(4242), "Unknown error 4242");
}

TEST(SystemErrorTest, ErrnoMapsToCodesOfTheSameMeaning) {
    // The mapping is many-to-one. EACCES and EPERM both give 5, and EPIPE and ECONNRESET both give
    // 1167.
    const struct {
        int err;
        uint32_t code;
    } cases[] = {
        {ENOENT, 2},   {EACCES, 5},        {EPERM, 5},        {EINVAL, 87},
        {EPIPE, 1167}, {ECONNRESET, 1167}, {ETIMEDOUT, 1460}, {EIO, 31},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::ErrorFromErrno(c.err), c.code) << "errno " << c.err;
    }
}

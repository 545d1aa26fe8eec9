/*
 * Checks that a CEncodedFrame shares the buffer it is handed rather than copying it, and that an
 * empty or null buffer reads as size zero.
 */
#include "webcam/base/media_frames.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(EncodedFrameTest, SharesItsBytesInsteadOfCopyingThem) {
    auto bytes = std::make_shared<ByteBuffer>(ByteBuffer{1, 2, 3});
    const std::shared_ptr<IEncodedFrame> frame = std::make_shared<CEncodedFrame>(90, bytes, true);
    EXPECT_EQ(frame->data(), bytes->data());
    EXPECT_EQ(frame->size(), 3u);
    EXPECT_TRUE(frame->IsKeyFrame());
    // A decoder's in-place rewrite is seen through the frame.
    (*bytes)[0] = 0;
    EXPECT_EQ(frame->data()[0], 0);
    // Two owners, the test and the frame, show the frame holds a reference rather than a copy.
    EXPECT_EQ(bytes.use_count(), 2);
}

TEST(EncodedFrameTest, EmptyOrMissingBytesReadAsSizeZero) {
    const CEncodedFrame empty(0, std::make_shared<ByteBuffer>(), false);
    EXPECT_EQ(empty.size(), 0u);
    // With no buffer at all, data() is null and receiveTime() is 0 when none is given.
    const CEncodedFrame missing(0, nullptr, false);
    EXPECT_EQ(missing.size(), 0u);
    EXPECT_EQ(missing.data(), nullptr);
    EXPECT_EQ(missing.receiveTime(), 0);
}

}  // namespace

// The QuickSync decoder's parts that need no Intel adapter. No machine here
// has one, so the decoding loop itself is not run.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "webcam/decoders/quicksync_detect.h"
#include "webcam/decoders/quicksync_support.h"
#include "webcam/decoders/quicksync_surface_pool.h"
#include "webcam/decoders/video_decoder_quicksync.h"

namespace {

using quicksync::PictureSize;
using quicksync::SurfacePool;

// Each status code maps to fixed text, and any code without its own entry, including a warning
// status, falls back to the same text. PlatformName and AdapterTypeText work the same way for
// unlisted values.
TEST(QuickSyncTextsTest, NamesStatusesPlatformsAndAdapterTypes) {
    EXPECT_STREQ(quicksync::StatusText(MFX_ERR_NONE), "No error");
    EXPECT_STREQ(quicksync::StatusText(MFX_ERR_NULL_PTR),
                 "Null pointer.  Check filename/path + permissions?");
    EXPECT_STREQ(quicksync::StatusText(MFX_ERR_UNSUPPORTED),
                 "Unsupported feature/library load error");
    EXPECT_STREQ(quicksync::StatusText(MFX_ERR_MORE_DATA), "More input data expected");
    EXPECT_STREQ(quicksync::StatusText(MFX_ERR_MORE_BITSTREAM), "More bitstream data expected");
    EXPECT_STREQ(quicksync::StatusText(-20), "Invalid audio parameters");
    EXPECT_STREQ(quicksync::StatusText(-21), "Unkown");
    EXPECT_STREQ(quicksync::StatusText(MFX_WRN_DEVICE_BUSY), "Unkown");

    EXPECT_STREQ(quicksync::PlatformName(MFX_PLATFORM_SANDYBRIDGE), "SandyBridge");
    EXPECT_STREQ(quicksync::PlatformName(MFX_PLATFORM_COFFEELAKE), "CoffeLake");
    EXPECT_STREQ(quicksync::PlatformName(MFX_PLATFORM_ELKHARTLAKE), "ElkhaLake");
    EXPECT_STREQ(quicksync::PlatformName(MFX_PLATFORM_ALDERLAKE_S), "AlderLake_s");
    EXPECT_STREQ(quicksync::PlatformName(MFX_PLATFORM_KEEMBAY), "KeemBay");
    EXPECT_STREQ(quicksync::PlatformName(12), "Unknown");
    EXPECT_STREQ(quicksync::PlatformName(MFX_PLATFORM_UNKNOWN), "Unknown");

    EXPECT_STREQ(quicksync::AdapterTypeText(MFX_MEDIA_INTEGRATED), "Integrated");
    EXPECT_STREQ(quicksync::AdapterTypeText(MFX_MEDIA_DISCRETE), "Discrete");
    EXPECT_STREQ(quicksync::AdapterTypeText(MFX_MEDIA_UNKNOWN), "Unknown");
}

// Builds an NV12 4:2:0 frame description. A crop of 0 means the stream gave no crop.
mfxFrameInfo FrameInfo(mfxU16 width, mfxU16 height, mfxU16 crop_w = 0, mfxU16 crop_h = 0) {
    mfxFrameInfo info{};
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    info.Width = width;
    info.Height = height;
    info.CropW = crop_w;
    info.CropH = crop_h;
    return info;
}

// The size is worked out in two steps. A crop is used only when both crop values are non-zero, so
// 1280 x 736 with a 720-row crop becomes 1280 x 720. Without a crop, only 1920 x 1088 is cut to
// 1080 rows. Other heights such as 368 or 1104 pass through unchanged.
TEST(QuickSyncPictureSizeTest, CropWinsThenThe1088RowsOf1080pAreCut) {
    struct Case {
        mfxFrameInfo info;
        uint32_t width;
        uint32_t height;
    };
    const Case cases[] = {
        {FrameInfo(1920, 1088, 1920, 1080), 1920, 1080},
        {FrameInfo(1280, 736, 1280, 720), 1280, 720},
        {FrameInfo(1920, 1088), 1920, 1080},
        {FrameInfo(1920, 1088, 1920, 0), 1920, 1080},  // one crop value alone is ignored
        {FrameInfo(1280, 720, 0, 720), 1280, 720},
        {FrameInfo(640, 368), 640, 368},
        {FrameInfo(1920, 1104), 1920, 1104},
    };
    for (const Case& c : cases) {
        const PictureSize size = quicksync::DecodedPictureSize(c.info);
        EXPECT_EQ(size.width, c.width) << c.info.Width << "x" << c.info.Height;
        EXPECT_EQ(size.height, c.height) << c.info.Width << "x" << c.info.Height;
    }

    // These cases pin the limits at their edges: at least 8 in each dimension, at most 2048 wide
    // and at most 4096 high. A 4096 x 2160 picture fails on width alone.
    EXPECT_TRUE(quicksync::IsSupportedPictureSize({8, 8}));
    EXPECT_TRUE(quicksync::IsSupportedPictureSize({2048, 4096}));
    EXPECT_FALSE(quicksync::IsSupportedPictureSize({7, 480}));
    EXPECT_FALSE(quicksync::IsSupportedPictureSize({640, 7}));
    EXPECT_FALSE(quicksync::IsSupportedPictureSize({4096, 2160}));
    EXPECT_FALSE(quicksync::IsSupportedPictureSize({2049, 1080}));
    EXPECT_FALSE(quicksync::IsSupportedPictureSize({1024, 4097}));
}

// Each surface's Y plane starts on a 128-byte boundary within one shared buffer. Its interleaved
// UV plane follows 64 rows of 128-byte pitch further on, while the stated Info size stays 100 x
// 50.
TEST(QuickSyncSurfacePoolTest, LaysOutAlignedNv12SurfacesInOneBuffer) {
    // 100 x 50 rounds up to 128 x 64: 12,288 bytes per NV12 frame.
    const mfxFrameInfo info = FrameInfo(100, 50);
    for (size_t suggested : {size_t{0}, size_t{3}, size_t{6}}) {
        SCOPED_TRACE("suggested " + std::to_string(suggested));
        const auto pool = SurfacePool::Create(info, suggested);
        // The pool never holds fewer than 4 surfaces, so a suggestion of 0 or 3 gives 4 and a
        // suggestion of 6 gives 6.
        const size_t count = std::max<size_t>(suggested, 4);
        ASSERT_EQ(pool->size(), count);
        EXPECT_EQ(pool->frameBytes(), 12288u);
        // Each frame gets 256 spare bytes, which leaves room to push the next surface up to the
        // next 128-byte boundary.
        EXPECT_EQ(pool->bufferBytes(), (12288u + 256u) * count);

        const uint8_t* buffer = pool->buffer();
        const uint8_t* previous = nullptr;
        for (size_t i = 0; i < count; ++i) {
            const mfxFrameSurface1& surface = *pool->surface(i);
            const uint8_t* y = surface.Data.Y;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(y) % 128, 0u) << i;
            // A surface may start at most 127 bytes after the end of the previous one, which is
            // exactly the padding that alignment can need.
            const uint8_t* earliest = previous == nullptr ? buffer : previous + 12288 + 127;
            EXPECT_GE(y, earliest) << i;
            EXPECT_LT(y, earliest + 128) << i;
            EXPECT_LE(y + 12288, buffer + pool->bufferBytes()) << i;
            EXPECT_EQ(surface.Data.UV, y + 128 * 64) << i;
            // In NV12, U and V alternate in one plane, so V is UV shifted by one byte.
            EXPECT_EQ(surface.Data.V, surface.Data.UV + 1) << i;
            EXPECT_EQ(surface.Data.PitchLow, 128) << i;
            EXPECT_EQ(surface.Data.PitchHigh, 0) << i;
            EXPECT_EQ(surface.Data.Locked, 0) << i;
            EXPECT_EQ(surface.Info.Width, 100) << i;
            EXPECT_EQ(surface.Info.Height, 50) << i;
            EXPECT_EQ(surface.Info.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12)) << i;
            previous = y;
        }
    }
}

// FindFree hands out the lowest-numbered surface that is neither held by a picture nor locked by
// the decoder. Dropping a hold makes the surface free again.
TEST(QuickSyncSurfacePoolTest, HeldOrLockedSurfacesAreNotHandedOutAgain) {
    auto pool = SurfacePool::Create(FrameInfo(64, 48), 4);
    mfxFrameSurface1* first = pool->FindFree();
    ASSERT_EQ(first, pool->surface(0));
    // The picture takes a timestamp of 33, a receive time of 44 and the hold on the first surface,
    // so FindFree now skips surface 0.
    auto picture = std::make_shared<VideoDecoderQuickSync::QuickSyncDecodedVideoFramePlanar>(
        33, 44, pool->Hold(first));
    EXPECT_EQ(pool->FindFree(), pool->surface(1));
    pool->surface(1)->Data.Locked = 1;  // the decoder keeps it as a reference
    EXPECT_EQ(pool->FindFree(), pool->surface(2));
    auto second = pool->Hold(pool->surface(2));
    auto third = pool->Hold(pool->surface(3));
    // All four surfaces are now taken: 0 and 2 by holds, 1 by its lock and 3 by the hold that is
    // reset next.
    EXPECT_EQ(pool->FindFree(), nullptr);
    third.reset();
    EXPECT_EQ(pool->FindFree(), pool->surface(3));
    EXPECT_EQ(pool->Hold(nullptr), nullptr);

    // The picture reads the surface itself.
    EXPECT_EQ(picture->plane0(), first->Data.Y);
    EXPECT_EQ(picture->plane1(), first->Data.UV);
    // Planes 1 and 2 both point at the interleaved UV plane. Every stride is the 64-byte pitch,
    // since a width of 64 is already aligned.
    EXPECT_EQ(picture->plane2(), first->Data.UV);
    EXPECT_EQ(picture->stride0(), 64);
    EXPECT_EQ(picture->stride1(), 64);
    EXPECT_EQ(picture->stride2(), 64);
    EXPECT_EQ(picture->timestamp(), 33u);
    EXPECT_EQ(picture->receiveTime(), 44);

    // Pictures keep the pool alive after the decoder has let go of it.
    const mfxFrameSurface1* surface = first;
    // Both the pool handle and the other hold are released, so only the picture's hold keeps the
    // buffer and its surfaces alive. The write and read that follow would touch freed memory
    // without it.
    pool.reset();
    second.reset();
    const_cast<uint8_t*>(picture->plane0())[0] = 0x5A;
    EXPECT_EQ(surface->Data.Y[0], 0x5A);
    picture.reset();
}

// The temporary stream creates or truncates the file and closes it at the end of the statement, so
// the text is on disk before the next call.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Builds the sysfs layout of root/name/device and writes a vendor or class file only when its text
// is given. An existing directory is reused, since mkdir errors are ignored.
void AddRenderNode(const std::string& root, const std::string& name, const char* vendor,
                   const char* device_class) {
    const std::string device = root + "/" + name + "/device";
    ::mkdir((root + "/" + name).c_str(), 0755);
    ::mkdir(device.c_str(), 0755);
    if (vendor != nullptr) {
        WriteFile(device + "/vendor", vendor);
    }
    if (device_class != nullptr) {
        WriteFile(device + "/class", device_class);
    }
}

// Only renderD128 and renderD130 count. Each has the matching vendor and a class the detector
// accepts. The other vendor, the other class, missing files, unreadable vendor text and entries
// not named as render nodes all add nothing.
TEST(QuickSyncDetectTest, CountsIntelDisplayAdaptersWithARenderNode) {
    orvo_test::TempDir sysfs;
    AddRenderNode(sysfs.path(), "renderD128", "0x8086\n", "0x030000\n");
    AddRenderNode(sysfs.path(), "renderD129", "0x1002\n", "0x030000\n");  // another vendor
    AddRenderNode(sysfs.path(), "renderD130", "0x8086\n", "0x038000\n");
    AddRenderNode(sysfs.path(), "renderD131", "0x8086\n", "0x048000\n");  // not a display
    AddRenderNode(sysfs.path(), "renderD132", nullptr, nullptr);
    AddRenderNode(sysfs.path(), "renderD133", "junk\n", "0x030000\n");
    AddRenderNode(sysfs.path(), "card0", "0x8086\n", "0x030000\n");  // counted by its render node

    // Starting from 99 proves the function writes the count itself, including the zero for a
    // missing root.
    mfxU32 count = 99;
    EXPECT_EQ(quicksync::CountIntelAdapters(sysfs.path(), &count), MFX_ERR_NONE);
    EXPECT_EQ(count, 2u);

    count = 99;
    EXPECT_EQ(quicksync::CountIntelAdapters(sysfs.File("missing"), &count), MFX_ERR_NONE);
    EXPECT_EQ(count, 0u);

    WriteFile(sysfs.File("plain-file"), "x");
    // An existing path that is not a directory is an error, unlike a missing one, and a null
    // output pointer is rejected before anything is read.
    EXPECT_EQ(quicksync::CountIntelAdapters(sysfs.File("plain-file"), &count), MFX_ERR_UNKNOWN);
    EXPECT_EQ(quicksync::CountIntelAdapters(sysfs.path(), nullptr), MFX_ERR_NULL_PTR);
}

// Skipped where detection finds an adapter, because the constructor would then open a real
// session.
TEST(VideoDecoderQuickSyncTest, WithoutAnAdapterTheSessionFailsToOpen) {
    if (VideoDecoderQuickSync::DetectHW() > 0) {
        GTEST_SKIP() << "an Intel adapter is present";
    }
    orvo_test::LogCapture log;
    try {
        VideoDecoderQuickSync decoder(0, nullptr, 30000, 1001);
        FAIL() << "a session opened without an adapter";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "VideoDecoderQuickSync: Session Initialize Failed");
    }
    // The log names the failing step, and AdapterFailed staying false keeps later detections
    // working.
    EXPECT_TRUE(log.Contains("VideoDecoderQuickSync::DecoderSession Session Initialize Failed -"));
    // A failed start is the session's concern, not the adapter's.
    EXPECT_FALSE(VideoDecoderQuickSync::AdapterFailed());
}

// Adapter-count queries handed to DetectHW. QueryFails writes 5 and still reports an error, which
// checks that the count is ignored whenever the status is not MFX_ERR_NONE.
mfxStatus TwoAdapters(mfxU32* count) {
    *count = 2;
    return MFX_ERR_NONE;
}
mfxStatus NoAdapter(mfxU32* count) {
    *count = 0;
    return MFX_ERR_NONE;
}
mfxStatus QueryFails(mfxU32* count) {
    *count = 5;
    return MFX_ERR_UNSUPPORTED;
}

// Marks the adapter failed for the rest of the process, so it stays the last
// test of this program (ctest runs each test in a process of its own anyway).
TEST(VideoDecoderQuickSyncTest, ARefusedOutputDisablesTheAdapterForTheProcess) {
    // The order below matters, because a refused output sets a process-wide flag that every later
    // DetectHW call reads.
    orvo_test::LogCapture log;
    EXPECT_EQ(VideoDecoderQuickSync::DetectHW(&TwoAdapters), 2u);
    EXPECT_TRUE(log.Contains("Intel QuickSync HW Adapter Detection..."));
    EXPECT_TRUE(
        log.Contains("VideoDecoderQuickSync::DetectHW Intel QuickSync HW Adapter(s) Found (2)"));
    EXPECT_EQ(VideoDecoderQuickSync::DetectHW(&NoAdapter), 0u);
    EXPECT_TRUE(
        log.Contains("VideoDecoderQuickSync::DetectHW Intel QuickSync HW Adapter doesn't exist"));
    // On a failed query, the log carries the numeric status followed by its StatusText, and
    // detection reports 0 adapters.
    EXPECT_EQ(VideoDecoderQuickSync::DetectHW(&QueryFails), 0u);
    EXPECT_TRUE(
        log.Contains("VideoDecoderQuickSync::DetectHW MFXQueryAdaptersNumber failed -3 "
                     "(Unsupported feature/library load error)"));

    PictureSize size;
    // An accepted output returns the picture size worked out by DecodedPictureSize, so 1088 rows
    // become 1080, and it leaves the adapter usable.
    ASSERT_TRUE(VideoDecoderQuickSync::CheckDecoderOutput(FrameInfo(1920, 1088), &size));
    EXPECT_EQ(size.width, 1920u);
    EXPECT_EQ(size.height, 1080u);
    EXPECT_FALSE(VideoDecoderQuickSync::AdapterFailed());

    // A width above 2048 is refused and logged. The refusal marks the adapter failed, after which
    // DetectHW reports 0 even when the query finds two adapters.
    EXPECT_FALSE(VideoDecoderQuickSync::CheckDecoderOutput(FrameInfo(4096, 2160), &size));
    EXPECT_TRUE(log.Contains(
        "QuickSync Error:DecoderContext Invalid decoder width (4096) or height (2160)"));
    EXPECT_TRUE(VideoDecoderQuickSync::AdapterFailed());
    EXPECT_EQ(VideoDecoderQuickSync::DetectHW(&TwoAdapters), 0u);
    EXPECT_TRUE(
        log.Contains("VideoDecoderQuickSync::DetectHW Previous start of adapter was failed !!!"));

    // Any FourCC other than NV12 is refused with its numeric value in the log. The check still
    // runs and logs after the adapter has been marked failed.
    mfxFrameInfo yv12 = FrameInfo(640, 480);
    yv12.FourCC = MFX_FOURCC_YV12;
    EXPECT_FALSE(VideoDecoderQuickSync::CheckDecoderOutput(yv12, &size));
    EXPECT_TRUE(log.Contains("QuickSync Error:DecoderContext Invalid decoder format (" +
                             std::to_string(MFX_FOURCC_YV12) + ")"));
}

}  // namespace

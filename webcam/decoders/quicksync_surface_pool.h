#pragma once
// The QuickSync decoder's output surfaces in system memory: NV12 frames in
// one shared buffer, handed to the session as references rather than copies.
// The pool lives as long as the decoder or any picture that refers to it.

#include <mfxstructures.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quicksync {

class SurfacePool : public std::enable_shared_from_this<SurfacePool> {
public:
    static constexpr size_t kMinSurfaces = 4;
    static constexpr size_t kSurfaceAlignment = 128;
    // Per-surface room for the alignment gaps between surfaces.
    static constexpr size_t kSlackBytesPerSurface = 256;

    // max(num_suggested, kMinSurfaces) NV12 surfaces for the decoder's frame
    // info, each W32 x H32 x 3/2 bytes with W32, H32 the frame's width and
    // height rounded up to multiples of 32.
    static std::shared_ptr<SurfacePool> Create(const mfxFrameInfo& info, size_t num_suggested);

    SurfacePool(const SurfacePool&) = delete;
    SurfacePool& operator=(const SurfacePool&) = delete;

    size_t size() const { return count_; }
    size_t frameBytes() const { return frame_bytes_; }
    size_t bufferBytes() const { return buffer_bytes_; }
    const uint8_t* buffer() const { return buffer_.get(); }
    mfxFrameSurface1* surface(size_t index) { return &entries_[index].surface; }

    // A surface that the decoder does not lock and no picture holds; null
    // when every surface is in use. Decoding thread only.
    mfxFrameSurface1* FindFree();

    // Marks a surface of this pool as held until the returned reference
    // goes; the reference also keeps the pool alive. Null for a surface that
    // is not from this pool.
    std::shared_ptr<mfxFrameSurface1> Hold(mfxFrameSurface1* surface);

private:
    struct Entry {
        mfxFrameSurface1 surface{};
        // Pictures that refer to the surface: raised by the decoding thread,
        // lowered by whichever thread drops a picture.
        std::atomic<int> holders{0};
    };

    SurfacePool(const mfxFrameInfo& info, size_t count);

    size_t count_ = 0;
    size_t frame_bytes_ = 0;
    size_t buffer_bytes_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    std::unique_ptr<Entry[]> entries_;
};

}  // namespace quicksync

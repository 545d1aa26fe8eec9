/*
 * Carves the decoder's NV12 output surfaces out of one buffer. Create sizes the pool, and the
 * constructor lays out each surface's luma and interleaved chroma planes at 128-byte boundaries.
 * FindFree picks a surface that is neither locked by the decoder nor held by a picture. Hold ties
 * a surface's holder count to a shared reference that also keeps the pool alive.
 */
#include "webcam/decoders/quicksync_surface_pool.h"

#include <algorithm>
#include <new>

namespace quicksync {
namespace {

constexpr size_t AlignUp(size_t value, size_t alignment) {
    // Rounds up to the next multiple: AlignUp(1080, 32) = 1088, and AlignUp(1088, 32) stays 1088.
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

std::shared_ptr<SurfacePool> SurfacePool::Create(const mfxFrameInfo& info, size_t num_suggested) {
    // A plain new is used because the constructor is private. Being owned by a shared_ptr from the
    // start is what lets Hold call shared_from_this.
    return std::shared_ptr<SurfacePool>(
        new SurfacePool(info, std::max(num_suggested, kMinSurfaces)));
}

SurfacePool::SurfacePool(const mfxFrameInfo& info, size_t count) : count_(count) {
    const size_t width32 = AlignUp(info.Width, 32);
    const size_t height32 = AlignUp(info.Height, 32);
    // Example: 1920 x 1080 rounds to 1920 x 1088. Luma then takes 2088960 bytes and the whole
    // frame 3133440, since chroma adds half of luma.
    frame_bytes_ = width32 * height32 * 3 / 2;
    buffer_bytes_ = (frame_bytes_ + kSlackBytesPerSurface) * count_;
    buffer_.reset(new uint8_t[buffer_bytes_]);
    entries_.reset(new Entry[count_]);

    const uintptr_t base = reinterpret_cast<uintptr_t>(buffer_.get());
    uintptr_t start = AlignUp(base, kSurfaceAlignment);
    for (size_t i = 0; i < count_; ++i) {
        if (i > 0) {
            // Each later surface starts at a 128-byte boundary 128 to 255 bytes past the previous
            // frame's end; kSlackBytesPerSurface sets room aside for this gap.
            start = AlignUp(start + frame_bytes_ + kSurfaceAlignment - 1, kSurfaceAlignment);
        }
        mfxFrameSurface1& surface = entries_[i].surface;
        surface = mfxFrameSurface1{};
        surface.Info = info;
        uint8_t* luma = buffer_.get() + (start - base);
        surface.Data.Y = luma;
        surface.Data.UV = luma + width32 * height32;
        // NV12 keeps U and V interleaved in one plane, so V is the byte after U.
        surface.Data.V = surface.Data.UV + 1;
        // The pitch is split over two 16-bit fields; a width32 of 1920 gives PitchLow 1920 and
        // PitchHigh 0.
        surface.Data.PitchLow = static_cast<mfxU16>(width32 & 0xFFFF);
        surface.Data.PitchHigh = static_cast<mfxU16>(width32 >> 16);
    }
}

mfxFrameSurface1* SurfacePool::FindFree() {
    for (size_t i = 0; i < count_; ++i) {
        Entry& entry = entries_[i];
        if (entry.surface.Data.Locked == 0 && entry.holders.load(std::memory_order_acquire) == 0) {
            return &entry.surface;
        }
    }
    return nullptr;
}

std::shared_ptr<mfxFrameSurface1> SurfacePool::Hold(mfxFrameSurface1* surface) {
    for (size_t i = 0; i < count_; ++i) {
        Entry& entry = entries_[i];
        if (&entry.surface == surface) {
            entry.holders.fetch_add(1, std::memory_order_acq_rel);
            auto self = shared_from_this();
            // The deleter only lowers the count, because the surface belongs to entries_. The
            // captured self keeps entries_ alive until the last reference goes.
            return std::shared_ptr<mfxFrameSurface1>(surface, [self, &entry](mfxFrameSurface1*) {
                entry.holders.fetch_sub(1, std::memory_order_acq_rel);
            });
        }
    }
    return nullptr;
}

}  // namespace quicksync

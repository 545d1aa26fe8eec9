#pragma once
// Decodes the camera's H.264 or H.265 stream on Intel graphics hardware
// through the Media SDK dispatcher and hands out NV12 pictures that are the
// decoder's own surfaces. A failure of the adapter marks the hardware as
// unusable for the rest of the process: detection then reports 0, and the
// session's next decoder is the software one.

#include <mfxvideo++.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "webcam/base/thread_annotations.h"
#include "webcam/decoders/decoder_interfaces.h"
#include "webcam/decoders/live_frame_queue.h"
#include "webcam/decoders/quicksync_support.h"
#include "webcam/decoders/quicksync_surface_pool.h"

class VideoDecoderQuickSync : public VideoDecoderH264 {
public:
    using SurfacePool = quicksync::SurfacePool;

    // One decoded picture: a surface of the pool, which stays out of the
    // decoder's reach (and alive) while the picture is held.
    class QuickSyncDecodedVideoFramePlanar : public IDecodedVideoFramePlanar {
    public:
        QuickSyncDecodedVideoFramePlanar(uint64_t timestamp, int64_t receive_time_ns,
                                         std::shared_ptr<mfxFrameSurface1> surface)
            : IDecodedVideoFramePlanar(timestamp, receive_time_ns), surface_(std::move(surface)) {}

        const uint8_t* plane0() const override { return surface_->Data.Y; }
        const uint8_t* plane1() const override { return surface_->Data.UV; }
        const uint8_t* plane2() const override { return surface_->Data.UV; }
        int32_t stride0() const override { return pitch(); }
        int32_t stride1() const override { return pitch(); }
        int32_t stride2() const override { return pitch(); }

    private:
        int32_t pitch() const {
            return static_cast<int32_t>((uint32_t{surface_->Data.PitchHigh} << 16) |
                                        surface_->Data.PitchLow);
        }

        std::shared_ptr<mfxFrameSurface1> surface_;  // keeps the pool alive too
    };

    // Reported by the session as its decoder_adapter_type.
    static constexpr const char* kAdapterType = "HW_QuickSync";

    // Shaped as MFXQueryAdaptersNumber.
    using AdapterCountQuery = mfxStatus (*)(mfxU32* count);

    // Number of usable adapters; 0 once an adapter has failed in this process.
    static uint32_t DetectHW();
    // The same with another adapter count (tests).
    static uint32_t DetectHW(AdapterCountQuery query);

    // Whether an adapter has failed in this process (never cleared).
    static bool AdapterFailed();

    // The decoder's output must be NV12 of a size the session takes. Logs
    // the refusal and marks the adapter failed when it is not; on success
    // `size` is the picture size to announce.
    static bool CheckDecoderOutput(const mfxFrameInfo& info, quicksync::PictureSize* size);

    // stream_kind 0 selects H.264, any other value H.265. Throws
    // std::runtime_error("VideoDecoderQuickSync: Session Initialize Failed")
    // when no session can be opened; on success the decoding thread runs.
    VideoDecoderQuickSync(uint32_t stream_kind, IVideoDecoderObserver* observer,
                          uint32_t frame_rate_num, uint32_t frame_rate_den);
    // Stops the thread, closes the decoder and the session; frames still
    // queued are dropped. Must not be called from an observer callback.
    ~VideoDecoderQuickSync() override;

    VideoDecoderQuickSync(const VideoDecoderQuickSync&) = delete;
    VideoDecoderQuickSync& operator=(const VideoDecoderQuickSync&) = delete;

    void Decode(const std::shared_ptr<IEncodedFrame>& frame) override;

    static constexpr size_t kMaxQueuedFrames = 60;
    static constexpr uint64_t kMaxQueuedBytes = 64u << 20;

private:
    struct DecoderContext;

    void ThreadFunction();
    mfxStatus QuickSyncDecode(const IEncodedFrame& frame, const std::array<uint64_t, 2>& backlog);
    // Reads the stream's headers from the first frame, sets the decoder up
    // and announces the picture size. Throws a failure carrying its status.
    void CreateDecoderContext(const IEncodedFrame& frame);
    mfxStatus ReadPacketData(const IEncodedFrame& frame);

    static void MarkAdapterFailed();

    const uint32_t stream_kind_;

    // Decoding thread only.
    std::shared_ptr<DecoderContext> context_;
    bool produced_picture_ = false;

    transport::Mutex mutex_;
    std::condition_variable_any wake_;
    // Bounded like the software decoder's; the thread's own batch is a
    // second such queue, so frames waiting in all stay bounded.
    LiveFrameQueue queue_ ORVO_GUARDED_BY(mutex_){kMaxQueuedFrames, kMaxQueuedBytes};
    bool running_ ORVO_GUARDED_BY(mutex_) = true;
    // queue_.size(), readable without the lock for the backlog counters.
    std::atomic<uint64_t> queued_{0};

    // The session outlives the decoder bound to it (declared first, closed last).
    MFXVideoSession session_;
    std::unique_ptr<MFXVideoDECODE> decoder_;

    std::thread thread_;
};

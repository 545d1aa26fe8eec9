#pragma once
// The software decoder for the camera's H.264 or H.265 stream. Decode only
// queues; a thread of the decoder's own parses and decodes, so the receiver's
// thread never waits for the codec. Pictures go to the observer as shared
// references to the codec's own frames, never copied.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "webcam/base/thread_annotations.h"
#include "webcam/decoders/decoder_interfaces.h"
#include "webcam/decoders/ffmpeg_handles.h"
#include "webcam/decoders/live_frame_queue.h"

class VideoDecoderFFmpeg : public VideoDecoderH264 {
public:
    // Shared owner of one AVFrame; the frame goes when the last reference does.
    class AVFrameWrapper {
    public:
        // Throws std::runtime_error("VideoDecoderFFmpeg: invalid frame") when
        // the frame cannot be allocated.
        AVFrameWrapper();
        AVFrame* get() const { return frame_.get(); }

    private:
        ffmpeg::FramePtr frame_;
    };

    // One decoded picture: the codec's planes, kept alive by the wrapper.
    class FFmpegDecodedVideoFramePlanar : public IDecodedVideoFramePlanar {
    public:
        FFmpegDecodedVideoFramePlanar(uint64_t timestamp, int64_t receive_time_ns,
                                      std::shared_ptr<AVFrameWrapper> frame)
            : IDecodedVideoFramePlanar(timestamp, receive_time_ns), frame_(std::move(frame)) {}

        const uint8_t* plane0() const override { return frame_->get()->data[0]; }
        const uint8_t* plane1() const override { return frame_->get()->data[1]; }
        const uint8_t* plane2() const override { return frame_->get()->data[2]; }
        int32_t stride0() const override { return frame_->get()->linesize[0]; }
        int32_t stride1() const override { return frame_->get()->linesize[1]; }
        int32_t stride2() const override { return frame_->get()->linesize[2]; }

    private:
        std::shared_ptr<AVFrameWrapper> frame_;
    };

    // stream_kind 0 selects H.264, any other value H.265. Throws
    // std::runtime_error ("VideoDecoderFFmpeg: invalid codec", "... invalid
    // context", "... invalid parser", "... avcodec_open2 Fail"); on success
    // the decoding thread runs.
    // The input queue holds at most `max_queued_frames` frames (and
    // kMaxQueuedBytes): a live stream that the decoder cannot keep up with
    // must skip ahead, not grow memory without limit. On overflow everything
    // queued and every following frame up to the next key frame is dropped,
    // counted and logged; decoding resumes cleanly at that key frame.
    VideoDecoderFFmpeg(uint32_t stream_kind, IVideoDecoderObserver* observer,
                       uint32_t frame_rate_num, uint32_t frame_rate_den,
                       size_t max_queued_frames = kMaxQueuedFrames);
    // Stops the thread; frames still queued are dropped undecoded. Must not
    // be called from an observer callback (the thread cannot join itself).
    ~VideoDecoderFFmpeg() override;

    VideoDecoderFFmpeg(const VideoDecoderFFmpeg&) = delete;
    VideoDecoderFFmpeg& operator=(const VideoDecoderFFmpeg&) = delete;

    void Decode(const std::shared_ptr<IEncodedFrame>& frame) override;

    // Two seconds of the camera's 30 fps: more is a decoder that fell behind.
    static constexpr size_t kMaxQueuedFrames = 60;
    // Key frames of a 2160p stream stay far below this many bytes queued.
    static constexpr uint64_t kMaxQueuedBytes = 64u << 20;

    // Frames dropped unqueued or from the queue because it overflowed.
    uint64_t droppedFrames();

    // Whether a software H.265 decoder can be opened on this machine. A
    // missing decoder, context or parser is logged and answers false.
    static bool IsHevcDecoderAvailable();

private:
    struct ThreadState;

    void ThreadFunction();
    void DecodeFrame(ThreadState& state, const IEncodedFrame& frame);
    // False when the codec refused the packet: the rest of the frame is abandoned.
    bool DecodePacket(ThreadState& state, const uint8_t* data, int size, uint64_t timestamp,
                      int64_t receive_time_ns);

    const AVCodecID codec_id_;
    const AVCodec* codec_ = nullptr;
    // Used by the decoding thread alone once it runs.
    ffmpeg::CodecContextPtr context_;
    ffmpeg::ParserPtr parser_;

    transport::Mutex mutex_;
    std::condition_variable_any wake_;
    LiveFrameQueue queue_ ORVO_GUARDED_BY(mutex_);
    bool running_ ORVO_GUARDED_BY(mutex_) = true;

    std::thread thread_;
};

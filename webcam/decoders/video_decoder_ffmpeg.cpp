#include "webcam/decoders/video_decoder_ffmpeg.h"

#include <QString>

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "webcam/base/log/app_log.h"
#include "webcam/decoders/h264_length_prefix.h"

// Everything the decoding thread keeps for itself, from its start to its end.
struct VideoDecoderFFmpeg::ThreadState {
    // Created once the parser knows the picture size. Nothing is scaled with
    // it: its presence marks that videoDecoderOnStarted has been called.
    ffmpeg::ScalerPtr scaler;
    int width = 0;
    int height = 0;
    ffmpeg::PacketPtr packet;
    // The encoded frame copied with zeroed padding behind it: the parser
    // copies up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end of what it
    // returns, which would read beyond a small frame's own buffer.
    std::vector<uint8_t> input;
    // [0]: frames left in the queue at the last dequeue; [1]: always 0.
    std::array<uint64_t, 2> backlog{0, 0};
};

namespace {

constexpr int kLogError = 2;

// A parser that keeps refusing the same bytes would otherwise hold the
// decoding thread (and with it the destructor) for ever.
constexpr int kMaxParsesWithoutProgress = 8;

// Largest frame the parser takes: its size argument is an int, and the
// padded copy must fit as well.
constexpr uint64_t kMaxFrameBytes = INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE;

[[noreturn]] void Fail(const char* text) {
    throw std::runtime_error(text);
}

// A broken stream can throw on every frame; one line per 101 exceptions keeps
// the log readable. The counter is shared by every decoder of the process.
void LogDecodeException(const char* what) {
    static std::mutex mutex;
    static int lines_to_skip = 0;  // guarded by mutex
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (lines_to_skip == 0) {
            write = true;
            lines_to_skip = 100;
        } else {
            --lines_to_skip;
        }
    }
    if (write) {
        applog::Log(QStringLiteral("***FFmpeg exception %1").arg(QString::fromUtf8(what)),
                    kLogError);
    }
}

bool IsPlanar420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

}  // namespace

VideoDecoderFFmpeg::AVFrameWrapper::AVFrameWrapper() : frame_(av_frame_alloc()) {
    if (!frame_) {
        Fail("VideoDecoderFFmpeg: invalid frame");
    }
}

VideoDecoderFFmpeg::VideoDecoderFFmpeg(uint32_t stream_kind, IVideoDecoderObserver* observer,
                                       uint32_t frame_rate_num, uint32_t frame_rate_den,
                                       size_t max_queued_frames)
    : VideoDecoderH264(observer, frame_rate_num, frame_rate_den),
      codec_id_(stream_kind == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC),
      queue_(max_queued_frames, kMaxQueuedBytes) {
    codec_ = avcodec_find_decoder(codec_id_);
    if (codec_ == nullptr) {
        Fail("VideoDecoderFFmpeg: invalid codec");
    }
    context_.reset(avcodec_alloc_context3(codec_));
    if (!context_) {
        Fail("VideoDecoderFFmpeg: invalid context");
    }
    parser_.reset(av_parser_init(codec_id_));
    if (!parser_) {
        Fail("VideoDecoderFFmpeg: invalid parser");
    }
    if (avcodec_open2(context_.get(), codec_, nullptr) < 0) {
        Fail("VideoDecoderFFmpeg: avcodec_open2 Fail");
    }
    thread_ = std::thread(&VideoDecoderFFmpeg::ThreadFunction, this);
}

VideoDecoderFFmpeg::~VideoDecoderFFmpeg() {
    {
        transport::MutexLock lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    thread_.join();
}

void VideoDecoderFFmpeg::Decode(const std::shared_ptr<IEncodedFrame>& frame) {
    LiveFrameQueue::PushResult result;
    {
        transport::MutexLock lock(mutex_);
        result = queue_.Push(frame);
    }
    LogLiveQueueEvent("VideoDecoderFFmpeg", result);
    wake_.notify_all();
}

uint64_t VideoDecoderFFmpeg::droppedFrames() {
    transport::MutexLock lock(mutex_);
    return queue_.dropped();
}

bool VideoDecoderFFmpeg::IsHevcDecoderAvailable() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (codec == nullptr) {
        applog::Log(QStringLiteral("VideoDecoderFFmpeg: invalid codec"), kLogError);
        return false;
    }
    const ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        applog::Log(QStringLiteral("VideoDecoderFFmpeg: invalid context"), kLogError);
        return false;
    }
    const ffmpeg::ParserPtr parser(av_parser_init(AV_CODEC_ID_HEVC));
    if (!parser) {
        applog::Log(QStringLiteral("VideoDecoderFFmpeg: invalid parser"), kLogError);
        return false;
    }
    return avcodec_open2(context.get(), codec, nullptr) >= 0;
}

void VideoDecoderFFmpeg::ThreadFunction() {
    ThreadState state;
    for (;;) {
        std::shared_ptr<IEncodedFrame> frame;
        {
            transport::MutexLock lock(mutex_);
            lock.Wait(wake_, [this]() ORVO_NO_THREAD_SAFETY_ANALYSIS {
                return !running_ || !queue_.empty();
            });
            if (!running_) {
                return;
            }
            frame = queue_.Pop();
            state.backlog[0] = queue_.size();
        }
        try {
            DecodeFrame(state, *frame);
        } catch (const std::exception& e) {
            LogDecodeException(e.what());
        } catch (...) {
            LogDecodeException("unknown exception");
        }
    }
}

void VideoDecoderFFmpeg::DecodeFrame(ThreadState& state, const IEncodedFrame& frame) {
    const uint64_t size = frame.size();
    if (size == 0 || frame.data() == nullptr) {
        return;
    }
    if (size > kMaxFrameBytes) {
        Fail("VideoDecoderFFmpeg: frame too large");
    }
    const auto* encoded = dynamic_cast<const CEncodedFrame*>(&frame);
    const uint64_t timestamp = encoded != nullptr ? encoded->timestamp() : 0;
    const int64_t receive_time_ns = encoded != nullptr ? encoded->receiveTime() : 0;

    // The shared frame stays untouched (the receiver may still hold it); the
    // start-code rewrite works on the private copy.
    state.input.assign(frame.data(), frame.data() + size);
    state.input.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (codec_id_ == AV_CODEC_ID_H264) {
        decoders::RewriteLengthPrefixedH264(state.input.data(), size);
    }

    const uint8_t* p = state.input.data();
    int n = static_cast<int>(size);
    int parses_without_progress = 0;
    while (n > 0) {
        uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(parser_.get(), context_.get(), &out, &out_size, p, n, 0,
                                          0, AV_NOPTS_VALUE);
        if (out_size == 0 && used == n) {
            // The parser has taken the whole access unit but cannot know that
            // it is complete before it sees the start of the next one. Showing
            // it the same bytes again closes this unit now, so every frame is
            // decoded when it arrives rather than one frame later. The second
            // copy is not fed any further: p moves on by the first count.
            av_parser_parse2(parser_.get(), context_.get(), &out, &out_size, p, n, 0, 0,
                             AV_NOPTS_VALUE);
        }
        if (!state.scaler && parser_->width > 0 && parser_->height > 0) {
            SwsContext* scaler =
                sws_getContext(parser_->width, parser_->height, AV_PIX_FMT_YUV420P, parser_->width,
                               parser_->height, AV_PIX_FMT_YUV420P, 0, nullptr, nullptr, nullptr);
            if (scaler == nullptr) {
                Fail("VideoDecoderFFmpeg: invalid sws scale");
            }
            state.scaler.reset(scaler);
            state.width = parser_->width;
            state.height = parser_->height;
            if (observer() != nullptr) {
                observer()->videoDecoderOnStarted(static_cast<uint32_t>(state.width),
                                                  static_cast<uint32_t>(state.height), 0,
                                                  PlanarFormat::kPlanar420);
            }
        }
        // Packets completed before the picture size is known are discarded.
        // A packet completed by a call that consumed nothing is still a whole
        // access unit and is decoded too.
        if (state.scaler && out_size > 0) {
            if (!DecodePacket(state, out, out_size, timestamp, receive_time_ns)) {
                return;
            }
        }
        if (used <= 0) {
            if (++parses_without_progress > kMaxParsesWithoutProgress) {
                Fail("VideoDecoderFFmpeg: parser made no progress");
            }
            continue;
        }
        parses_without_progress = 0;
        p += used;
        n -= used;
    }
}

bool VideoDecoderFFmpeg::DecodePacket(ThreadState& state, const uint8_t* data, int size,
                                      uint64_t timestamp, int64_t receive_time_ns) {
    if (!state.packet) {
        state.packet.reset(av_packet_alloc());
        if (!state.packet) {
            Fail("VideoDecoderFFmpeg: invalid packet");
        }
    }
    AVPacket* packet = state.packet.get();
    // Not reference counted: the codec takes its own padded copy.
    packet->data = const_cast<uint8_t*>(data);
    packet->size = size;
    const int sent = avcodec_send_packet(context_.get(), packet);
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) {
        return false;
    }
    bool mismatch = false;
    for (;;) {
        auto picture = std::make_shared<AVFrameWrapper>();
        const int received = avcodec_receive_frame(context_.get(), picture->get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            break;
        }
        if (received < 0) {
            return false;
        }
        // The size and layout were announced once; a picture that differs
        // (the stream changed its parameter sets) would be read with the
        // announced ones, past the end of its planes if it is smaller.
        const AVFrame* decoded = picture->get();
        if (decoded->width != state.width || decoded->height != state.height ||
            !IsPlanar420(decoded->format)) {
            mismatch = true;
            continue;
        }
        if (observer() != nullptr) {
            observer()->videoDecoderDidDecodeVideoFrame(
                std::make_shared<FFmpegDecodedVideoFramePlanar>(timestamp, receive_time_ns,
                                                                std::move(picture)),
                state.backlog);
        }
    }
    if (mismatch) {
        Fail("VideoDecoderFFmpeg: picture does not match the announced size or layout");
    }
    return true;
}

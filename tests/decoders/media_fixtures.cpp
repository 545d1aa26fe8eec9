/*
 * Builds the media that the decoder tests feed in and the references they compare against.
 * EncodeVideo draws synthetic 4:2:0 pictures and encodes them with libx264 or libx265. EncodeAac
 * encodes a two-tone stereo signal. DecodeReference and DecodeAacReference decode such units with
 * plain libavcodec, and the audio path resamples to interleaved 16-bit 48 kHz stereo blocks.
 * ToLengthPrefixed turns Annex-B data into 4-byte length-prefixed units, and CopyPlanar420 brings
 * a project decoder's frame into the same Picture form. The recording observers store deliveries
 * under one mutex, wake waiters, then call an optional hook outside the lock.
 */
#include "tests/decoders/media_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "webcam/decoders/ffmpeg_handles.h"

namespace orvo_test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Fixture failures throw, so a broken encoder or decoder setup ends the test with this message
// instead of returning partial media.
void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// Decoders complain loudly about the broken input some tests feed on purpose.
void QuietLibraryLogs() {
    // The level is process-wide and stays set after the call.
    av_log_set_level(AV_LOG_FATAL);
}

// Mixes two coordinates and a salt into 32 bits with multiply and xor-shift steps. It depends only
// on its inputs, so the textured pictures come out the same on every run.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t salt) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ salt * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// Draws picture index in place into a YUV420P frame. Texture 0 is a diagonal ramp that rises 3
// luma levels per picture and wraps at 256; for example, x=10, y=5, index=2 gives 56. Any other
// texture is hashed 2x2 blocks that move 4 pixels left and 2 up per picture, plus grain from -4 to
// 3, clamped to 0..255.
void FillPicture(AVFrame* frame, int index, int texture) {
    const int w = frame->width;
    const int h = frame->height;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < w; ++x) {
            if (texture == 0) {
                row[x] = static_cast<uint8_t>(x * 4 + y * 2 + index * 3);
            } else {
                // A texture that pans (which motion search follows) with a
                // little fresh noise on top (which it cannot).
                const uint32_t base = Hash(static_cast<uint32_t>(x + index * 4) / 2,
                                           static_cast<uint32_t>(y + index * 2) / 2, 0) &
                                      0xFF;
                const int grain = static_cast<int>(Hash(x, y, index + 1) & 7) - 4;
                row[x] = static_cast<uint8_t>(std::clamp(static_cast<int>(base) + grain, 0, 255));
            }
        }
    }
    // Chroma planes are half size in each direction; Cb rises with x, Cr with y, and both rise
    // with index.
    for (int plane = 1; plane < 3; ++plane) {
        for (int y = 0; y < h / 2; ++y) {
            uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
            for (int x = 0; x < w / 2; ++x) {
                row[x] = static_cast<uint8_t>(128 + (plane == 1 ? x : y) + index);
            }
        }
    }
}

// Copies every packet the encoder has ready into units as its own byte vector. EAGAIN (more input
// wanted) and EOF (fully drained) end the loop, and any other error throws. Unreferencing each
// packet lets the one AVPacket be reused.
void ReceivePackets(AVCodecContext* context, AVPacket* packet, AccessUnits* units) {
    for (;;) {
        const int received = avcodec_receive_packet(context, packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
            return;
        }
        Check(received >= 0, "encoding failed");
        units->emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
}

// Copies the three planes of a 4:2:0 frame without stride padding, chroma at half width and
// height; 160x120 gives 19200 + 4800 + 4800 bytes.
Picture CopyFrame(const AVFrame& frame) {
    Picture picture;
    picture.width = frame.width;
    picture.height = frame.height;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? frame.width : frame.width / 2;
        const int h = plane == 0 ? frame.height : frame.height / 2;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row =
                frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane];
            picture.planes[plane].insert(picture.planes[plane].end(), row, row + w);
        }
    }
    return picture;
}

}  // namespace

// Encodes options.frames synthetic pictures at 30 fps with the given GOP, no B-frames and the
// ultrafast and zerolatency settings, so packets come out in input order. The final drain collects
// anything the encoder still holds.
AccessUnits EncodeVideo(const VideoStreamOptions& options) {
    QuietLibraryLogs();
    const bool h264 = options.codec == VideoCodec::kH264;
    const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    Check(codec != nullptr, "no libx264/libx265 encoder");
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    Check(context != nullptr, "no encoder context");
    context->width = options.width;
    context->height = options.height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 30};
    context->framerate = AVRational{30, 1};
    context->gop_size = options.gop;
    context->max_b_frames = 0;
    // One slice per picture and the same bytes on every run.
    context->thread_count = 1;
    // A bit rate of 0 or less leaves the encoder defaults. Otherwise the rate is both target and
    // cap, with a buffer of half a second's bits; 300000 bit/s gives 150000.
    if (options.bit_rate > 0) {
        context->bit_rate = options.bit_rate;
        context->rc_max_rate = options.bit_rate;
        context->rc_buffer_size = static_cast<int>(options.bit_rate / 2);
    }
    AVDictionary* settings = nullptr;
    av_dict_set(&settings, "preset", "ultrafast", 0);
    av_dict_set(&settings, "tune", "zerolatency", 0);
    // For libx265 this turns off its logging, its frame threads and its thread pools.
    if (!h264) {
        av_dict_set(&settings, "x265-params", "log-level=none:frame-threads=1:pools=none", 0);
    }
    const int opened = avcodec_open2(context.get(), codec, &settings);
    // avcodec_open2 removes the options it used from the dictionary; freeing it here releases any
    // it left.
    av_dict_free(&settings);
    Check(opened >= 0, "cannot open the encoder");

    ffmpeg::FramePtr frame(av_frame_alloc());
    ffmpeg::PacketPtr packet(av_packet_alloc());
    Check(frame && packet, "out of memory");
    frame->width = options.width;
    frame->height = options.height;
    frame->format = AV_PIX_FMT_YUV420P;
    Check(av_frame_get_buffer(frame.get(), 0) >= 0, "no picture buffer");

    AccessUnits units;
    for (int i = 0; i < options.frames; ++i) {
        // The encoder may still hold a reference to the previous picture, so the buffer is made
        // writable again before each drawing.
        Check(av_frame_make_writable(frame.get()) >= 0, "picture not writable");
        FillPicture(frame.get(), i, options.texture);
        frame->pts = i;
        Check(avcodec_send_frame(context.get(), frame.get()) >= 0, "encoder refused a picture");
        ReceivePackets(context.get(), packet.get(), &units);
    }
    Check(avcodec_send_frame(context.get(), nullptr) >= 0, "encoder refused to drain");
    ReceivePackets(context.get(), packet.get(), &units);
    return units;
}

// Rewrites an Annex-B buffer as 4-byte big-endian lengths, each followed by its NAL unit; bytes
// before the first start code are dropped. For 00 00 00 01 67 42 00 00 01 68, the starts are 4 and
// 9, giving 00 00 00 02 67 42 00 00 00 01 68.
ByteBuffer ToLengthPrefixed(const ByteBuffer& annex_b) {
    // Start offsets of the NAL units (just after each 00 00 01).
    std::vector<size_t> starts;
    // i += 2 together with the loop's ++i resumes right after the 01, so no start code is matched
    // twice.
    for (size_t i = 0; i + 2 < annex_b.size(); ++i) {
        if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    ByteBuffer out;
    for (size_t n = 0; n < starts.size(); ++n) {
        // The last unit runs to the end of the buffer; every other one ends where the next 00 00
        // 01 begins.
        size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : annex_b.size();
        // A 4-byte start code leaves its leading zero behind the unit before it.
        if (n + 1 < starts.size() && end > starts[n] && annex_b[end - 1] == 0) {
            --end;
        }
        // Written most significant byte first; a 357-byte unit gets 00 00 01 65.
        const uint32_t length = static_cast<uint32_t>(end - starts[n]);
        out.push_back(static_cast<uint8_t>(length >> 24));
        out.push_back(static_cast<uint8_t>(length >> 16));
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), annex_b.begin() + static_cast<ptrdiff_t>(starts[n]),
                   annex_b.begin() + static_cast<ptrdiff_t>(end));
    }
    return out;
}

// Decodes the units in order with a fresh decoder and returns every picture, including those
// drained at the end. Any picture not in YUV420P throws.
std::vector<Picture> DecodeReference(VideoCodec codec_kind, const AccessUnits& units) {
    QuietLibraryLogs();
    const AVCodec* codec =
        avcodec_find_decoder(codec_kind == VideoCodec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    Check(codec != nullptr, "no decoder");
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    Check(context && avcodec_open2(context.get(), codec, nullptr) >= 0, "cannot open the decoder");
    ffmpeg::FramePtr frame(av_frame_alloc());
    ffmpeg::PacketPtr packet(av_packet_alloc());
    std::vector<Picture> pictures;
    auto drain = [&]() {
        while (avcodec_receive_frame(context.get(), frame.get()) >= 0) {
            Check(frame->format == AV_PIX_FMT_YUV420P, "unexpected picture layout");
            pictures.push_back(CopyFrame(*frame));
            av_frame_unref(frame.get());
        }
    };
    for (const ByteBuffer& unit : units) {
        // The unit is copied with AV_INPUT_BUFFER_PADDING_SIZE zero bytes after it, because
        // libavcodec may read past the data. The packet has no buffer reference, so libavcodec
        // copies the data during the send, and padded may go away each turn.
        ByteBuffer padded(unit);
        padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet->data = padded.data();
        packet->size = static_cast<int>(unit.size());
        Check(avcodec_send_packet(context.get(), packet.get()) >= 0, "decoder refused a unit");
        drain();
    }
    // The packet pointed into a loop-local buffer, so it is cleared before the null flush.
    packet->data = nullptr;
    packet->size = 0;
    avcodec_send_packet(context.get(), nullptr);
    drain();
    return pictures;
}

// Same layout as CopyFrame, but reads the project decoder's planes and strides, with width and
// height supplied by the caller.
Picture CopyPlanar420(const IDecodedVideoFramePlanar& frame, int width, int height) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    const uint8_t* planes[] = {frame.plane0(), frame.plane1(), frame.plane2()};
    const int32_t strides[] = {frame.stride0(), frame.stride1(), frame.stride2()};
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? width : width / 2;
        const int h = plane == 0 ? height : height / 2;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = planes[plane] + static_cast<ptrdiff_t>(y) * strides[plane];
            picture.planes[plane].insert(picture.planes[plane].end(), row, row + w);
        }
    }
    return picture;
}

// Encodes AAC-LC packets of 48 kHz stereo float audio at 128 kbit/s: a 440 Hz tone at amplitude
// 0.4 on the left and a 660 Hz tone at 0.3 on the right. config keeps the encoder's extradata, its
// AudioSpecificConfig, for the decoders.
AacStream EncodeAac(int frames) {
    QuietLibraryLogs();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    Check(codec != nullptr, "no aac encoder");
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    Check(context != nullptr, "no encoder context");
    context->sample_rate = 48000;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    Check(av_channel_layout_copy(&context->ch_layout, &stereo) >= 0, "no layout");
    context->bit_rate = 128000;
    context->profile = FF_PROFILE_AAC_LOW;
    Check(avcodec_open2(context.get(), codec, nullptr) >= 0, "cannot open the aac encoder");

    AacStream stream;
    stream.config.assign(context->extradata, context->extradata + context->extradata_size);
    ffmpeg::FramePtr frame(av_frame_alloc());
    ffmpeg::PacketPtr packet(av_packet_alloc());
    frame->nb_samples = context->frame_size;
    frame->format = AV_SAMPLE_FMT_FLTP;
    Check(av_channel_layout_copy(&frame->ch_layout, &stereo) >= 0, "no layout");
    Check(av_frame_get_buffer(frame.get(), 0) >= 0, "no sample buffer");
    int64_t sample = 0;
    // The encoder's priming delay costs it one frame or two at the start.
    for (int i = 0; i < frames + 2 && static_cast<int>(stream.frames.size()) < frames; ++i) {
        Check(av_frame_make_writable(frame.get()) >= 0, "samples not writable");
        auto* left = reinterpret_cast<float*>(frame->data[0]);
        auto* right = reinterpret_cast<float*>(frame->data[1]);
        for (int n = 0; n < frame->nb_samples; ++n, ++sample) {
            left[n] = 0.4f * static_cast<float>(std::sin(2 * kPi * 440.0 * sample / 48000.0));
            right[n] = 0.3f * static_cast<float>(std::sin(2 * kPi * 660.0 * sample / 48000.0));
        }
        // sample has already moved past this block, so pts is its first sample's index; with a
        // frame_size of 1024 the third block starts at 2048.
        frame->pts = sample - frame->nb_samples;
        Check(avcodec_send_frame(context.get(), frame.get()) >= 0, "encoder refused samples");
        ReceivePackets(context.get(), packet.get(), &stream.frames);
    }
    if (static_cast<int>(stream.frames.size()) < frames) {
        avcodec_send_frame(context.get(), nullptr);
        ReceivePackets(context.get(), packet.get(), &stream.frames);
    }
    stream.frames.resize(std::min<size_t>(stream.frames.size(), static_cast<size_t>(frames)));
    return stream;
}

// Decodes the packets with the config as extradata and converts each decoded frame to one
// interleaved 16-bit stereo 48 kHz block of nb_samples*4 bytes, so 1024 samples give 4096. The
// resampler is built on the first output, once the decoder context knows its layout, format and
// rate.
std::vector<ByteBuffer> DecodeAacReference(const AacStream& stream) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    Check(codec != nullptr, "no aac decoder");
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    Check(context != nullptr, "no decoder context");
    context->extradata =
        static_cast<uint8_t*>(av_mallocz(stream.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, stream.config.data(), stream.config.size());
    context->extradata_size = static_cast<int>(stream.config.size());
    Check(avcodec_open2(context.get(), codec, nullptr) >= 0, "cannot open the aac decoder");

    ffmpeg::FramePtr frame(av_frame_alloc());
    ffmpeg::PacketPtr packet(av_packet_alloc());
    ffmpeg::ResamplerPtr resampler;
    std::vector<ByteBuffer> blocks;
    for (const ByteBuffer& unit : stream.frames) {
        ByteBuffer padded(unit);
        padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet->data = padded.data();
        packet->size = static_cast<int>(unit.size());
        Check(avcodec_send_packet(context.get(), packet.get()) >= 0, "decoder refused a frame");
        while (avcodec_receive_frame(context.get(), frame.get()) >= 0) {
            if (!resampler) {
                AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
                SwrContext* swr = nullptr;
                Check(swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, 48000,
                                          &context->ch_layout, context->sample_fmt,
                                          context->sample_rate, 0, nullptr) >= 0 &&
                          swr_init(swr) >= 0,
                      "no resampler");
                resampler.reset(swr);
            }
            ByteBuffer block(static_cast<size_t>(frame->nb_samples) * 4);
            uint8_t* out[] = {block.data()};
            const int converted =
                swr_convert(resampler.get(), out, frame->nb_samples,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            // A block must hold exactly one decoded frame, so any samples the resampler keeps back
            // throw instead.
            Check(converted == frame->nb_samples, "resampler held samples back");
            blocks.push_back(std::move(block));
        }
    }
    return blocks;
}

// Wraps a copy of bytes as a key frame with the given timestamp and receive time.
std::shared_ptr<CEncodedFrame> MakeFrame(const ByteBuffer& bytes, uint64_t timestamp,
                                         int64_t receive_time_ns) {
    auto frame =
        std::make_shared<CEncodedFrame>(timestamp, std::make_shared<ByteBuffer>(bytes), true);
    frame->setReceiveTime(receive_time_ns);
    return frame;
}

// Records the start notice together with how many pictures had been delivered by then, placing it
// within the stream.
void RecordingVideoObserver::videoDecoderOnStarted(uint32_t width, uint32_t height,
                                                   uint32_t latency, PlanarFormat format) {
    std::lock_guard<std::mutex> lock(mutex_);
    started_.push_back({width, height, latency, format, pictures_.size()});
    changed_.notify_all();
}

// Stores the picture and its backlog under the lock and wakes waiters, then calls the hook outside
// the lock with the new count. A hook that blocks the decoder thread therefore does not hold
// mutex_, and WaitForPictures and the getters keep working.
void RecordingVideoObserver::videoDecoderDidDecodeVideoFrame(
    std::shared_ptr<IDecodedVideoFramePlanar>&& frame, const std::array<uint64_t, 2>& backlog) {
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pictures_.push_back({std::move(frame), backlog});
        count = pictures_.size();
        changed_.notify_all();
    }
    if (on_picture_) {
        on_picture_(count);
    }
}

void RecordingVideoObserver::videoDecoderDidDropVideoFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++drops_;
}

void RecordingVideoObserver::videoDecoderFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++failures_;
}

// The decoder's thread reads the hook without the mutex, so set it before decoding starts.
void RecordingVideoObserver::SetOnPicture(std::function<void(size_t)> hook) {
    on_picture_ = std::move(hook);
}

// Returns false if fewer than count pictures arrived before the timeout; a count already reached
// returns at once.
bool RecordingVideoObserver::WaitForPictures(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pictures_.size() >= count; });
}

// The getters return copies taken under the lock, so callers can inspect them while decoding goes
// on.
std::vector<RecordingVideoObserver::Started> RecordingVideoObserver::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

std::vector<RecordingVideoObserver::Delivered> RecordingVideoObserver::pictures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
}

int RecordingVideoObserver::drops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return drops_;
}

int RecordingVideoObserver::failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

// Start notices and failures are not told apart; both only raise other_calls.
void RecordingAudioObserver::audioDecoderOnStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++other_calls_;
}

// Same order as the video observer: store and wake under the lock, then run the hook unlocked,
// which the busy-decoder test relies on to block the thread.
void RecordingAudioObserver::audioDecoderDidDecodeAudioFrame(
    const std::shared_ptr<CDecodedAudioFrame>& frame) {
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back(frame);
        count = blocks_.size();
        changed_.notify_all();
    }
    if (on_block_) {
        on_block_(count);
    }
}

// The failure's argument is ignored; only the call is counted.
void RecordingAudioObserver::audioDecoderFailed(int64_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++other_calls_;
}

void RecordingAudioObserver::SetOnBlock(std::function<void(size_t)> hook) {
    on_block_ = std::move(hook);
}

// Returns false if fewer than count blocks arrived before the timeout.
bool RecordingAudioObserver::WaitForBlocks(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return blocks_.size() >= count; });
}

std::vector<std::shared_ptr<CDecodedAudioFrame>> RecordingAudioObserver::blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
}

int RecordingAudioObserver::other_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return other_calls_;
}

}  // namespace orvo_test

#include "webcam/decoders/audio_decoder_ffmpeg.h"

#include <QString>

#include <algorithm>
#include <climits>
#include <exception>
#include <iostream>
#include <iterator>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "webcam/base/log/app_log.h"

struct AudioDecoderFFmpeg::ThreadState {
    // Made for the first decoded block, then kept until the thread ends.
    ffmpeg::ResamplerPtr resampler;
    ffmpeg::PacketPtr packet;
};

namespace {

constexpr int kLogError = 2;
constexpr int kOutputSampleRate = 48000;
constexpr size_t kOutputBytesPerSampleFrame = 4;  // two channels of signed 16 bits

// AudioSpecificConfig of the camera's stream: AAC-LC, 48 kHz, two channels.
constexpr uint8_t kAudioSpecificConfig[] = {0x11, 0x90, 0x00, 0x00, 0x00};

[[noreturn]] void Fail(const char* text) {
    throw std::runtime_error(text);
}

}  // namespace

AudioDecoderFFmpeg::AudioDecoderFFmpeg(IAudioDecoderObserver* observer,
                                       const std::string& log_prefix, const std::string& class_word)
    : IAudioDecoder(observer, log_prefix, class_word) {
    codec_ = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec_ == nullptr) {
        Fail("AudioDecoderFFmpeg: invalid codec");
    }
    context_.reset(avcodec_alloc_context3(codec_));
    if (!context_) {
        Fail("AudioDecoderFFmpeg: invalid context");
    }

    // Raw AAC frames carry no configuration of their own: it all comes from here.
    const ffmpeg::CodecParametersPtr parameters(avcodec_parameters_alloc());
    if (!parameters) {
        throw std::bad_alloc();
    }
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters->codec_id = AV_CODEC_ID_AAC;
    parameters->codec_tag = MKTAG('m', 'p', '4', 'a');
    parameters->extradata = static_cast<uint8_t*>(
        av_mallocz(sizeof(kAudioSpecificConfig) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr) {
        throw std::bad_alloc();
    }
    std::copy(std::begin(kAudioSpecificConfig), std::end(kAudioSpecificConfig),
              parameters->extradata);
    parameters->extradata_size = sizeof(kAudioSpecificConfig);
    parameters->profile = FF_PROFILE_AAC_LOW;
    // Two channels of no declared layout; the decoder takes the layout from
    // the configuration above.
    parameters->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    parameters->ch_layout.nb_channels = 2;
    parameters->sample_rate = kOutputSampleRate;
    if (avcodec_parameters_to_context(context_.get(), parameters.get()) < 0) {
        Fail("AudioDecoderFFmpeg: avcodec_parameters_to_context Fail");
    }
    if (avcodec_open2(context_.get(), codec_, nullptr) < 0) {
        Fail("AudioDecoderFFmpeg: avcodec_open2 Fail");
    }
    frame_.reset(av_frame_alloc());
    if (!frame_) {
        Fail("AudioDecoderFFmpeg: invalid frame");
    }
    thread_ = std::thread(&AudioDecoderFFmpeg::ThreadFunction, this);
}

AudioDecoderFFmpeg::~AudioDecoderFFmpeg() {
    {
        transport::MutexLock lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    thread_.join();
}

void AudioDecoderFFmpeg::Decode(const std::shared_ptr<IEncodedFrame>& frame) {
    {
        transport::MutexLock lock(mutex_);
        queue_.push_back(frame);
    }
    wake_.notify_all();
}

void AudioDecoderFFmpeg::ThreadFunction() {
    ThreadState state;
    for (;;) {
        // Frames arrive in bursts; taking the whole queue at once keeps the
        // lock short.
        std::deque<std::shared_ptr<IEncodedFrame>> batch;
        {
            transport::MutexLock lock(mutex_);
            lock.Wait(wake_, [this]() ORVO_NO_THREAD_SAFETY_ANALYSIS {
                return !running_ || !queue_.empty();
            });
            if (!running_) {
                return;
            }
            batch.swap(queue_);
        }
        for (auto& frame : batch) {
            if (!running_) {
                return;
            }
            try {
                DecodeFrame(state, *frame);
            } catch (const std::exception& e) {
                applog::Log(
                    QStringLiteral("%1: decoding failed: %2")
                        .arg(QString::fromStdString(logName()), QString::fromUtf8(e.what())),
                    kLogError);
            }
            frame.reset();
        }
    }
}

void AudioDecoderFFmpeg::DecodeFrame(ThreadState& state, const IEncodedFrame& frame) {
    const uint64_t size = frame.size();
    if (size < 1 || frame.data() == nullptr || size > static_cast<uint64_t>(INT_MAX)) {
        return;
    }
    const auto* encoded = dynamic_cast<const CEncodedFrame*>(&frame);
    const uint64_t timestamp = encoded != nullptr ? encoded->timestamp() : 0;
    const int64_t receive_time_ns = encoded != nullptr ? encoded->receiveTime() : 0;

    if (!state.packet) {
        state.packet.reset(av_packet_alloc());
        if (!state.packet) {
            throw std::bad_alloc();
        }
    }
    AVPacket* packet = state.packet.get();
    // Not reference counted: the codec takes its own padded copy. One raw
    // frame may hold several AAC frames; the codec walks the rest of the
    // packet after each one, also past a call that yields no block.
    packet->data = const_cast<uint8_t*>(frame.data());
    packet->size = static_cast<int>(size);
    const int sent = avcodec_send_packet(context_.get(), packet);
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0) {
        return;
    }
    bool abandoned = false;
    for (;;) {
        const int received = avcodec_receive_frame(context_.get(), frame_.get());
        if (received < 0) {
            // EAGAIN: the packet is used up. Any other error: the codec has
            // dropped the rest of it.
            break;
        }
        // Blocks after an abandoned one belong to the same encoded frame and
        // are drained without being delivered.
        if (!abandoned && av_get_bytes_per_sample(context_->sample_fmt) <= 0) {
            abandoned = true;
        }
        if (!abandoned) {
            DeliverBlock(state, timestamp, receive_time_ns);
        }
    }
}

void AudioDecoderFFmpeg::DeliverBlock(ThreadState& state, uint64_t timestamp,
                                      int64_t receive_time_ns) {
    AVCodecContext* context = context_.get();
    if (!state.resampler) {
        std::cerr << "Audio fmt=" << static_cast<int>(context->sample_fmt)
                  << " sample-rate=" << context->sample_rate
                  << " channel=" << context->ch_layout.nb_channels << std::endl;
        ffmpeg::ResamplerPtr resampler(swr_alloc());
        if (!resampler) {
            throw std::bad_alloc();
        }
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_opt_set_chlayout(resampler.get(), "in_chlayout", &context->ch_layout, 0);
        av_opt_set_chlayout(resampler.get(), "out_chlayout", &stereo, 0);
        av_opt_set_int(resampler.get(), "in_sample_rate", context->sample_rate, 0);
        av_opt_set_int(resampler.get(), "out_sample_rate", kOutputSampleRate, 0);
        av_opt_set_sample_fmt(resampler.get(), "in_sample_fmt", context->sample_fmt, 0);
        av_opt_set_sample_fmt(resampler.get(), "out_sample_fmt", AV_SAMPLE_FMT_S16, 0);
        const int init = swr_init(resampler.get());
        std::cerr << "swr_init=" << init << std::endl;
        state.resampler = std::move(resampler);
    }

    const int sample_frames = frame_->nb_samples;
    if (sample_frames <= 0) {
        return;
    }
    // The block holds as many sample frames as were decoded: the resampler
    // only converts, since the camera's rate is already 48 kHz.
    auto samples = std::make_shared<ByteBuffer>(
        static_cast<size_t>(sample_frames) * kOutputBytesPerSampleFrame, 0);
    uint8_t* output[] = {samples->data()};
    swr_convert(state.resampler.get(), output, sample_frames,
                const_cast<const uint8_t**>(frame_->extended_data), sample_frames);
    if (observer() != nullptr) {
        observer()->audioDecoderDidDecodeAudioFrame(
            std::make_shared<CDecodedAudioFrame>(timestamp, receive_time_ns, std::move(samples)));
    }
}

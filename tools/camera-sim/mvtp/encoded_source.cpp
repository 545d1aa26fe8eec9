/*
 * Makes media on demand: each NextVideo call draws a moving test picture and feeds it to libx264
 * or libx265, and each NextAudio call fills one 1024-sample stereo block with a sine tone and
 * feeds the AAC encoder. Whatever packets an encoder yields are copied into that stream's queue by
 * Drain and handed out one per call. The constructor checks the options and opens both encoders,
 * throwing on any failure, and the av owners release whatever was already opened. After
 * construction, failures come back as a false return with error_ set instead of an exception.
 */
#include "tools/camera-sim/mvtp/encoded_source.h"

#include <cmath>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace camera_sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kToneAmplitude = 0.25f;
// Bounds how many inputs an encoder may swallow before its first output;
// the settings below make it one picture, the AAC encoder's priming two.
constexpr int kMaxInputsPerOutput = 8;

// av_strerror writes the library's message for the negative code into the fixed buffer, which is
// then copied into the returned string.
std::string AvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Only the constructor path uses this, so bad options or a missing encoder surface as one prefixed
// std::runtime_error that MakeEncodedSource turns into its error text.
void Require(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error("camera-sim encoder: " + what);
}

// Options handed to avcodec_open2, freed on every path.
class Settings {
public:
    ~Settings() { av_dict_free(&dict_); }
    void Set(const char* key, const char* value) { av_dict_set(&dict_, key, value, 0); }
    // avcodec_open2 takes the dictionary by address and leaves in it only the entries it did not
    // use; the destructor frees whatever remains.
    AVDictionary** get() { return &dict_; }

private:
    AVDictionary* dict_ = nullptr;
};

}  // namespace

// The options are checked before anything is allocated, and the even size matters because
// DrawPicture fills chroma planes of exactly w/2 by h/2. packet_ is allocated before either
// encoder because Drain reuses it for both streams.
EncodedFrameSource::EncodedFrameSource(const EncodedSourceOptions& options) : options_(options) {
    Require(options_.width >= 16 && options_.height >= 16 && options_.width % 2 == 0 &&
                options_.height % 2 == 0,
            "picture size must be even and at least 16x16");
    Require(options_.bitrate_kbps > 0, "video bit rate must not be 0");
    Require(options_.key_interval > 0, "key interval must be at least 1");
    // A NaN or infinite start phase would turn every sin() into NaN and silence the tone for good,
    // so it falls back to 0.
    tone_phase_ = std::isfinite(options_.start_tone_phase) ? options_.start_tone_phase : 0.0;
    packet_.reset(av_packet_alloc());
    Require(packet_ != nullptr, "out of memory");
    OpenVideo();
    if (options_.audio)
        OpenAudio();
}

EncodedFrameSource::~EncodedFrameSource() = default;

void EncodedFrameSource::OpenVideo() {
    const bool h264 = options_.codec == VideoCodec::kH264;
    const char* name = h264 ? "libx264" : "libx265";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    Require(codec != nullptr, std::string("no ") + name + " encoder in libavcodec");
    video_.reset(avcodec_alloc_context3(codec));
    Require(video_ != nullptr, "out of memory");
    AVCodecContext* c = video_.get();
    c->width = options_.width;
    c->height = options_.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // The time base is one frame period (1001/30000 s), so the pts counter in NextVideo advances
    // by exactly 1 per picture.
    c->time_base = AVRational{kEncodedFrameRateDen, kEncodedFrameRateNum};
    c->framerate = AVRational{kEncodedFrameRateNum, kEncodedFrameRateDen};
    c->gop_size = static_cast<int>(options_.key_interval);
    c->keyint_min = static_cast<int>(options_.key_interval);
    c->max_b_frames = 0;
    // The multiply is done in 64 bits: 4000 kbps gives 4,000,000 bit/s as both the average and the
    // ceiling, and a 2,000,000-bit buffer.
    const int64_t bit_rate = int64_t{options_.bitrate_kbps} * 1000;
    c->bit_rate = bit_rate;
    c->rc_max_rate = bit_rate;
    // Half a second of buffer: a camera's rate control reacts quickly, and a
    // key frame may still be a few times the size of the others.
    c->rc_buffer_size = static_cast<int>(bit_rate / 2);
    // One encoder thread: x264's sliced threads make the rate control (and so
    // the stream) differ from run to run; with one the same pictures always
    // give the same stream, so a test can encode what the camera sent itself.
    c->thread_count = 1;

    Settings settings;
    settings.Set("preset", "ultrafast");
    settings.Set("tune", "zerolatency");
    // A key frame forced at the interval must be an IDR, not a plain I picture,
    // or a receiver joining there cannot start decoding.
    settings.Set("forced-idr", "1");
    // No global header: the parameter sets then go in-band before every key
    // frame, and no scene cut moves a key frame off the interval.
    if (h264) {
        settings.Set("x264-params", "scenecut=0:repeat-headers=1");
    } else {
        settings.Set("x265-params",
                     "log-level=error:scenecut=0:repeat-headers=1:open-gop=0:bframes=0");
    }
    // Opening comes after every field and private option is set, since the encoder reads them
    // here; on failure the message carries libav's own text.
    const int opened = avcodec_open2(c, codec, settings.get());
    Require(opened >= 0, std::string("cannot open ") + name + ": " + AvErrorText(opened));

    // One picture is allocated here and redrawn on every call. av_frame_get_buffer with align 0
    // may pad rows, which is why DrawPicture steps rows by linesize rather than width.
    picture_.reset(av_frame_alloc());
    Require(picture_ != nullptr, "out of memory");
    picture_->width = options_.width;
    picture_->height = options_.height;
    picture_->format = AV_PIX_FMT_YUV420P;
    Require(av_frame_get_buffer(picture_.get(), 0) >= 0, "no picture buffer");
}

void EncodedFrameSource::OpenAudio() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    Require(codec != nullptr, "no aac encoder in libavcodec");
    audio_.reset(avcodec_alloc_context3(codec));
    Require(audio_ != nullptr, "out of memory");
    AVCodecContext* c = audio_.get();
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    c->sample_rate = kEncodedSampleRate;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    Require(av_channel_layout_copy(&c->ch_layout, &stereo) >= 0, "no channel layout");
    c->bit_rate = int64_t{options_.audio_bitrate_kbps} * 1000;
    c->profile = FF_PROFILE_AAC_LOW;
    // With one tick per sample, the pts set in NextAudio counts samples: 0, 1024, 2048 and so on.
    c->time_base = AVRational{1, kEncodedSampleRate};
    const int opened = avcodec_open2(c, codec, nullptr);
    Require(opened >= 0, "cannot open the aac encoder: " + AvErrorText(opened));
    // The sender paces audio in 1024-sample frames, so an encoder that picks any other frame size
    // is refused instead of producing mistimed audio.
    Require(c->frame_size == kAacSamplesPerFrame, "aac encoder frame is not 1024 samples");
    // After open, the encoder's extradata holds the AudioSpecificConfig; audio_config_ stays empty
    // if the encoder supplied none.
    if (c->extradata != nullptr && c->extradata_size > 0)
        audio_config_.assign(c->extradata, c->extradata + c->extradata_size);

    // Planar float stereo means data[0] is left and data[1] is right, each with frame_size
    // samples.
    samples_.reset(av_frame_alloc());
    Require(samples_ != nullptr, "out of memory");
    samples_->nb_samples = c->frame_size;
    samples_->format = AV_SAMPLE_FMT_FLTP;
    samples_->sample_rate = kEncodedSampleRate;
    Require(av_channel_layout_copy(&samples_->ch_layout, &stereo) >= 0, "no channel layout");
    Require(av_frame_get_buffer(samples_.get(), 0) >= 0, "no sample buffer");
}

// Luma shows 16-pixel diagonal bars alternating between 170 and 60, plus a 235 box that is h/4
// square. Chroma is a gradient kept within 96..159.
void EncodedFrameSource::DrawPicture(uint64_t index) {
    AVFrame* f = picture_.get();
    const int w = f->width;
    const int h = f->height;
    // The bars move 4 pixels per index and the pattern repeats every 1024 indices; for example,
    // index 1030 gives shift 24.
    const int shift = static_cast<int>(index % 1024) * 4;
    // Diagonal bars drifting one way and a bright box crossing the other:
    // motion a decoder has to get right, visible at a glance.
    const int box = h / 4;
    // The box moves 3 pixels per index and wraps after w+box steps, so it enters fully off the
    // left edge. At 1280x720 the box is 180: index 0 gives box_x -180, and index 100 gives 120.
    const int box_x = static_cast<int>((index * 3) % static_cast<uint64_t>(w + box)) - box;
    const int box_y = h / 2 - box / 2;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        const bool box_row = y >= box_y && y < box_y + box;
        for (int x = 0; x < w; ++x) {
            const bool in_box = box_row && x >= box_x && x < box_x + box;
            row[x] = in_box ? 235 : (((x + y + shift) >> 4) & 1) ? 170 : 60;
        }
    }
    for (int y = 0; y < h / 2; ++y) {
        uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
        uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
        for (int x = 0; x < w / 2; ++x) {
            u[x] = static_cast<uint8_t>(96 + ((x + shift / 8) & 63));
            v[x] = static_cast<uint8_t>(96 + ((y * 2 + x) & 63));
        }
    }
}

// Pulls every packet the encoder has ready. EAGAIN (it wants more input) and EOF both end the loop
// as success. Each packet is copied out and unreferenced so packet_ can be reused for the next
// receive, by either stream.
bool EncodedFrameSource::Drain(AVCodecContext* context, std::deque<SourceFrame>* queue) {
    for (;;) {
        const int received = avcodec_receive_packet(context, packet_.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return true;
        if (received < 0) {
            error_ = "encoder failed: " + AvErrorText(received);
            return false;
        }
        SourceFrame frame;
        frame.bytes.assign(packet_->data, packet_->data + packet_->size);
        frame.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        queue->push_back(std::move(frame));
        av_packet_unref(packet_.get());
    }
}

// Keeps feeding pictures until at least one packet comes out, up to kMaxInputsPerOutput tries.
// Every picture in one call is drawn for the same index.
bool EncodedFrameSource::NextVideo(uint64_t index, SourceFrame* out) {
    for (int i = 0; video_queue_.empty() && i < kMaxInputsPerOutput; ++i) {
        // The encoder may still reference the previous picture's buffers; making the frame
        // writable gives DrawPicture buffers it may overwrite.
        if (av_frame_make_writable(picture_.get()) < 0) {
            error_ = "picture not writable";
            return false;
        }
        DrawPicture(index);
        // The pts comes from a private counter rather than from index, so it rises by one per
        // picture sent even if the caller repeats or skips indices.
        picture_->pts = pictures_sent_++;
        picture_->pict_type =
            index % options_.key_interval == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const int sent = avcodec_send_frame(video_.get(), picture_.get());
        if (sent < 0) {
            error_ = "video encoder refused a picture: " + AvErrorText(sent);
            return false;
        }
        if (!Drain(video_.get(), &video_queue_))
            return false;
    }
    // Reporting a failure after the bounded tries keeps a stalled encoder from looping for ever.
    if (video_queue_.empty()) {
        error_ = "video encoder holds pictures back";
        return false;
    }
    *out = std::move(video_queue_.front());
    video_queue_.pop_front();
    return true;
}

bool EncodedFrameSource::NextAudio(uint64_t /*index*/, SourceFrame* out) {
    if (!audio_)
        return false;
    // This is the phase advance per sample: at 1000 Hz it is about 0.1309 rad, or 48 samples per
    // cycle.
    const double step = 2 * kPi * options_.tone_hz / kEncodedSampleRate;
    // The AAC encoder's priming can swallow the first blocks without output, so several blocks may
    // be fed in the first calls before one frame appears. index is ignored, and frames come out in
    // call order.
    for (int i = 0; audio_queue_.empty() && i < kMaxInputsPerOutput; ++i) {
        if (av_frame_make_writable(samples_.get()) < 0) {
            error_ = "sample buffer not writable";
            return false;
        }
        auto* left = reinterpret_cast<float*>(samples_->data[0]);
        auto* right = reinterpret_cast<float*>(samples_->data[1]);
        for (int n = 0; n < samples_->nb_samples; ++n) {
            const float value = kToneAmplitude * static_cast<float>(std::sin(tone_phase_));
            left[n] = value;
            right[n] = value;
            // Kept within one turn so the tone stays clean however long the
            // simulator runs.
            tone_phase_ = std::fmod(tone_phase_ + step, 2 * kPi);
        }
        samples_->pts = samples_sent_;
        samples_sent_ += samples_->nb_samples;
        const int sent = avcodec_send_frame(audio_.get(), samples_.get());
        if (sent < 0) {
            error_ = "audio encoder refused samples: " + AvErrorText(sent);
            return false;
        }
        if (!Drain(audio_.get(), &audio_queue_))
            return false;
    }
    if (audio_queue_.empty()) {
        error_ = "audio encoder holds samples back";
        return false;
    }
    *out = std::move(audio_queue_.front());
    out->key = true;
    audio_queue_.pop_front();
    return true;
}

// Turns the constructor's exception into a null return. When error is null the message is dropped.
std::unique_ptr<IFrameSource> MakeEncodedSource(const EncodedSourceOptions& options,
                                                std::string* error) {
    try {
        return std::make_unique<EncodedFrameSource>(options);
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = e.what();
        return nullptr;
    }
}

}  // namespace camera_sim

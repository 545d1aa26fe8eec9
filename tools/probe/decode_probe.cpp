/*
 * Feeds encoded video and audio into decoders chosen by the announced format, and turns each
 * decoded picture or audio block into one printed event with an MD5 of its content, optionally
 * writing pictures to a Y4M file and audio to a WAV file. Start replaces the decoders, DecodeVideo
 * and DecodeAudio feed them under decoders_mutex_, and Stop ends them for good. The decoders call
 * back from their own threads: the picture size and format from videoDecoderOnStarted are kept
 * under video_mutex_ for the frame callback, and audio printing and WAV appends run under
 * audio_mutex_.
 */
#include "tools/probe/decode_probe.h"

#include <QCryptographicHash>
#include <QString>

#include <cstring>
#include <stdexcept>

#include "webcam/decoders/audio_decoder_ffmpeg.h"
#include "webcam/decoders/video_decoder_ffmpeg.h"
#include "webcam/decoders/video_decoder_quicksync.h"

namespace probe {
namespace {

// The printed sample count assumes interleaved stereo 16-bit PCM, 4 bytes per sample frame, so a
// 4096-byte block prints 1024.
constexpr uint16_t kWavChannels = 2;
constexpr uint16_t kWavBytesPerSample = 2;

QString Md5Hex(const char* data, qsizetype size) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(data, size), QCryptographicHash::Md5).toHex());
}

template <typename Writer>
std::unique_ptr<Writer> OpenOutput(const std::string& path, std::unique_ptr<Writer> writer,
                                   const std::string& error) {
    // A null writer is an error only when a path was given; with an empty path the null writer is
    // returned unchanged.
    if (!path.empty() && !writer)
        throw std::runtime_error(error);
    return writer;
}

}  // namespace

DecodeProbe::DecodeProbe(EventPrinter& printer, const DecodeSettings& settings)
    : printer_(printer) {
    std::string error;
    if (!settings.y4m_path.empty()) {
        // The Y4M file starts with a frame rate of 30000/1001, which Start replaces through
        // SetFrameRate with the rate the receiver announces.
        y4m_ = OpenOutput(settings.y4m_path,
                          tools_common::Y4mWriter::Create(settings.y4m_path, 30000, 1001, &error),
                          error);
    }
    if (!settings.wav_path.empty()) {
        wav_ = OpenOutput(settings.wav_path,
                          tools_common::WavWriter::Create(settings.wav_path, &error), error);
    }
}

DecodeProbe::~DecodeProbe() {
    // Stop comes first so that no decoder thread is still calling back while the writers are
    // finished.
    Stop();
    std::string error;
    if (y4m_)
        y4m_->Finish(&error);
    CloseWav();
}

void DecodeProbe::CloseWav() {
    if (!wav_)
        return;
    std::string error;
    wav_->Finish(&error);
    wav_.reset();
}

void DecodeProbe::Start(const std::string& format, uint32_t fps_num, uint32_t fps_den) {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    // Once Stop has run, a later connect report creates no decoders.
    if (stopped_)
        return;
    // The old decoders' threads end before the new ones start, so picture
    // state is never shared between two.
    video_.reset();
    audio_.reset();
    {
        std::lock_guard<std::mutex> video_lock(video_mutex_);
        // The size is zero until the new decoder reports its own through videoDecoderOnStarted; a
        // frame arriving before then gives an empty I420 buffer, an empty MD5 and no Y4M picture.
        width_ = height_ = 0;
        if (y4m_)
            y4m_->SetFrameRate(fps_num, fps_den);
    }
    try {
        if (format == "H264" || format == "H265") {
            // Kind 0 selects H.264 and 1 H.265 for either decoder class; VideoDecoderQuickSync is
            // used when DetectHW reports a positive count, VideoDecoderFFmpeg otherwise.
            const uint32_t kind = format == "H264" ? 0 : 1;
            if (VideoDecoderQuickSync::DetectHW() > 0)
                video_ = std::make_unique<VideoDecoderQuickSync>(kind, this, fps_num, fps_den);
            else
                video_ = std::make_unique<VideoDecoderFFmpeg>(kind, this, fps_num, fps_den);
        } else {
            printer_.Print("decoder_error",
                           {{"text", QStringLiteral("no video decoder for format '%1'")
                                         .arg(QString::fromStdString(format))}});
        }
    } catch (const std::exception& e) {
        // A decoder that throws while being created leaves video_ empty, so DecodeVideo drops
        // every frame until the next Start.
        printer_.Print("decoder_error", {{"text", QString::fromUtf8(e.what())}});
    }
    try {
        // The audio decoder is created for every format, including one with no video decoder, and
        // regardless of any video failure.
        audio_ = std::make_unique<AudioDecoderFFmpeg>(this, "probe", "audio");
    } catch (const std::exception& e) {
        printer_.Print("decoder_error", {{"text", QString::fromUtf8(e.what())}});
    }
}

void DecodeProbe::DecodeVideo(const std::shared_ptr<IEncodedFrame>& frame) {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    // Frames that arrive before Start, after an unsupported format or after Stop are dropped
    // without an event.
    if (video_)
        video_->Decode(frame);
}

void DecodeProbe::DecodeAudio(const std::shared_ptr<IEncodedFrame>& frame) {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    if (audio_)
        audio_->Decode(frame);
}

void DecodeProbe::Stop() {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    stopped_ = true;
    video_.reset();
    audio_.reset();
}

QByteArray DecodeProbe::ToI420(const IDecodedVideoFramePlanar& picture, uint32_t width,
                               uint32_t height, PlanarFormat format) {
    // Only the two 4:2:0 layouts are converted; any other format gives an empty result, which the
    // frame callback prints as an empty MD5 and does not write.
    if (format != PlanarFormat::kPlanar420 && format != PlanarFormat::kSemiPlanar420)
        return {};
    if (!picture.plane0() || !picture.plane1() ||
        (format == PlanarFormat::kPlanar420 && !picture.plane2()))
        return {};
    const qsizetype w = width;
    const qsizetype h = height;
    // Chroma sizes round up so odd sizes keep their last column and row: a 1281x721 picture has
    // 641x361 chroma planes and 1281*721 + 2*641*361 output bytes.
    const qsizetype cw = (w + 1) / 2;
    const qsizetype ch = (h + 1) / 2;
    QByteArray out(w * h + 2 * cw * ch, Qt::Uninitialized);
    char* y = out.data();
    char* u = y + w * h;
    char* v = u + cw * ch;
    for (qsizetype row = 0; row < h; ++row)
        std::memcpy(y + row * w, picture.plane0() + row * picture.stride0(), w);
    if (format == PlanarFormat::kPlanar420) {
        for (qsizetype row = 0; row < ch; ++row) {
            std::memcpy(u + row * cw, picture.plane1() + row * picture.stride1(), cw);
            std::memcpy(v + row * cw, picture.plane2() + row * picture.stride2(), cw);
        }
    } else {
        for (qsizetype row = 0; row < ch; ++row) {
            // Semi-planar chroma holds U and V interleaved in plane1, which this loop splits into
            // the separate U and V planes.
            const uint8_t* pairs = picture.plane1() + row * picture.stride1();
            for (qsizetype col = 0; col < cw; ++col) {
                u[row * cw + col] = static_cast<char>(pairs[2 * col]);
                v[row * cw + col] = static_cast<char>(pairs[2 * col + 1]);
            }
        }
    }
    return out;
}

void DecodeProbe::videoDecoderOnStarted(uint32_t width, uint32_t height, uint32_t /*latency*/,
                                        PlanarFormat format) {
    std::lock_guard<std::mutex> lock(video_mutex_);
    width_ = width;
    height_ = height;
    format_ = format;
}

void DecodeProbe::videoDecoderDidDecodeVideoFrame(std::shared_ptr<IDecodedVideoFramePlanar>&& frame,
                                                  const std::array<uint64_t, 2>& /*backlog*/) {
    if (!frame)
        return;
    std::lock_guard<std::mutex> lock(video_mutex_);
    const QByteArray i420 = ToI420(*frame, width_, height_, format_);
    printer_.Print("video_decoded",
                   {{"ts", uint64_t{frame->timestamp()}},
                    {"width", uint64_t{width_}},
                    {"height", uint64_t{height_}},
                    {"format", uint64_t{static_cast<uint32_t>(format_)}},
                    {"md5", i420.isEmpty() ? QString() : Md5Hex(i420.constData(), i420.size())}});
    if (!y4m_ || i420.isEmpty())
        return;
    // ToI420 packs the planes without padding.
    const auto* bytes = reinterpret_cast<const uint8_t*>(i420.constData());
    // The Y4M planes point into the packed buffer at the same offsets ToI420 used, with strides
    // equal to the plane widths.
    const size_t chroma_width = (width_ + 1) / 2;
    tools_common::Y4mPicture picture;
    picture.width = width_;
    picture.height = height_;
    picture.planes[0] = bytes;
    picture.planes[1] = bytes + size_t{width_} * height_;
    picture.planes[2] = picture.planes[1] + chroma_width * ((height_ + 1) / 2);
    picture.strides[0] = width_;
    picture.strides[1] = picture.strides[2] = chroma_width;
    // A Y4M stream has one picture size: later sizes are skipped.
    std::string message;
    y4m_->Write(picture, &message);
}

void DecodeProbe::videoDecoderDidDropVideoFrame() {
    printer_.Print("video_dropped");
}

void DecodeProbe::videoDecoderFailed() {
    printer_.Print("decoder_error", {{"text", QStringLiteral("video decoder failed")}});
}

void DecodeProbe::audioDecoderOnStarted() {}

void DecodeProbe::audioDecoderDidDecodeAudioFrame(
    const std::shared_ptr<CDecodedAudioFrame>& frame) {
    if (!frame)
        return;
    const auto* bytes = reinterpret_cast<const char*>(frame->data());
    const auto size = static_cast<qsizetype>(frame->size());
    // The line for one block and its WAV bytes stay together under the lock, in the order the
    // blocks arrive.
    std::lock_guard<std::mutex> lock(audio_mutex_);
    // For a zero-size block an empty literal is hashed instead of the data pointer, giving the
    // digest of no bytes.
    printer_.Print("audio_decoded",
                   {{"ts", uint64_t{frame->timestamp()}},
                    {"samples", uint64_t{frame->size() / (kWavChannels * kWavBytesPerSample)}},
                    {"md5", Md5Hex(size ? bytes : "", size)}});
    // Empty blocks are printed but add nothing to the WAV file.
    if (wav_ && size > 0) {
        std::string error;
        wav_->Append(bytes, static_cast<size_t>(size), &error);
    }
}

void DecodeProbe::audioDecoderFailed(int64_t code) {
    printer_.Print("decoder_error",
                   {{"text", QStringLiteral("audio decoder failed")}, {"code", int64_t{code}}});
}

}  // namespace probe

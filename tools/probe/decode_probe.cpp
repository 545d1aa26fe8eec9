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

constexpr uint32_t kWavHeaderBytes = 44;
constexpr uint32_t kWavSampleRate = 48000;
constexpr uint16_t kWavChannels = 2;
constexpr uint16_t kWavBytesPerSample = 2;

QString Md5Hex(const char* data, qsizetype size) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(data, size), QCryptographicHash::Md5).toHex());
}

void PutLe(uint8_t* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Sizes are written as 0 here and patched once the data length is known.
void WriteWavHeader(std::FILE* file, uint32_t data_bytes) {
    uint8_t header[kWavHeaderBytes] = {};
    std::memcpy(header, "RIFF", 4);
    PutLe(header + 4, 36 + data_bytes, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    PutLe(header + 16, 16, 4);
    PutLe(header + 20, 1, 2);  // integer PCM
    PutLe(header + 22, kWavChannels, 2);
    PutLe(header + 24, kWavSampleRate, 4);
    PutLe(header + 28, kWavSampleRate * kWavChannels * kWavBytesPerSample, 4);
    PutLe(header + 32, kWavChannels * kWavBytesPerSample, 2);
    PutLe(header + 34, 8 * kWavBytesPerSample, 2);
    std::memcpy(header + 36, "data", 4);
    PutLe(header + 40, data_bytes, 4);
    std::fwrite(header, 1, sizeof header, file);
}

std::FILE* OpenOutput(const std::string& path) {
    if (path.empty())
        return nullptr;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot create " + path);
    return file;
}

}  // namespace

DecodeProbe::DecodeProbe(EventPrinter& printer, const DecodeSettings& settings)
    : printer_(printer) {
    y4m_ = OpenOutput(settings.y4m_path);
    try {
        wav_ = OpenOutput(settings.wav_path);
    } catch (...) {
        if (y4m_)
            std::fclose(y4m_);
        throw;
    }
    if (wav_)
        WriteWavHeader(wav_, 0);
}

DecodeProbe::~DecodeProbe() {
    Stop();
    if (y4m_)
        std::fclose(y4m_);
    CloseWav();
}

void DecodeProbe::CloseWav() {
    if (!wav_)
        return;
    // A WAV file cannot describe more than 4 GiB; the probe never gets near.
    const auto data_bytes = static_cast<uint32_t>(wav_data_bytes_);
    if (std::fseek(wav_, 0, SEEK_SET) == 0)
        WriteWavHeader(wav_, data_bytes);
    std::fclose(wav_);
    wav_ = nullptr;
}

void DecodeProbe::Start(const std::string& format, uint32_t fps_num, uint32_t fps_den) {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
    if (stopped_)
        return;
    // The old decoders' threads end before the new ones start, so picture
    // state is never shared between two.
    video_.reset();
    audio_.reset();
    {
        std::lock_guard<std::mutex> video_lock(video_mutex_);
        width_ = height_ = 0;
        if (fps_num != 0 && fps_den != 0) {
            fps_num_ = fps_num;
            fps_den_ = fps_den;
        }
    }
    try {
        if (format == "H264" || format == "H265") {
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
        printer_.Print("decoder_error", {{"text", QString::fromUtf8(e.what())}});
    }
    try {
        audio_ = std::make_unique<AudioDecoderFFmpeg>(this, "probe", "audio");
    } catch (const std::exception& e) {
        printer_.Print("decoder_error", {{"text", QString::fromUtf8(e.what())}});
    }
}

void DecodeProbe::DecodeVideo(const std::shared_ptr<IEncodedFrame>& frame) {
    std::lock_guard<std::mutex> lock(decoders_mutex_);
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
    if (format != PlanarFormat::kPlanar420 && format != PlanarFormat::kSemiPlanar420)
        return {};
    if (!picture.plane0() || !picture.plane1() ||
        (format == PlanarFormat::kPlanar420 && !picture.plane2()))
        return {};
    const qsizetype w = width;
    const qsizetype h = height;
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
    if (!y4m_header_written_) {
        y4m_width_ = width_;
        y4m_height_ = height_;
        std::fprintf(y4m_, "YUV4MPEG2 W%u H%u F%u:%u Ip A1:1 C420jpeg\n", y4m_width_, y4m_height_,
                     fps_num_, fps_den_);
        y4m_header_written_ = true;
    }
    // A Y4M stream has one picture size.
    if (width_ != y4m_width_ || height_ != y4m_height_)
        return;
    std::fputs("FRAME\n", y4m_);
    std::fwrite(i420.constData(), 1, static_cast<size_t>(i420.size()), y4m_);
    std::fflush(y4m_);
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
    std::lock_guard<std::mutex> lock(audio_mutex_);
    printer_.Print("audio_decoded",
                   {{"ts", uint64_t{frame->timestamp()}},
                    {"samples", uint64_t{frame->size() / (kWavChannels * kWavBytesPerSample)}},
                    {"md5", Md5Hex(size ? bytes : "", size)}});
    if (wav_ && size > 0) {
        std::fwrite(bytes, 1, static_cast<size_t>(size), wav_);
        wav_data_bytes_ += static_cast<uint64_t>(size);
    }
}

void DecodeProbe::audioDecoderFailed(int64_t code) {
    printer_.Print("decoder_error",
                   {{"text", QStringLiteral("audio decoder failed")}, {"code", int64_t{code}}});
}

}  // namespace probe

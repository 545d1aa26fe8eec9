#include "tools/vdev-reader/picture_sinks.h"

#include <QImage>
#include <QString>

#include <cstdio>
#include <cstring>
#include <utility>

namespace vdev_reader {
namespace {

constexpr char kFrameMarker[] = "FRAME\n";

AVPixelFormat Y4mLayoutFor(vdev::PixelFormat format) {
    return format == vdev::PixelFormat::kYuyv422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
}

}  // namespace

std::string PicturePath(const std::string& path, uint64_t number, bool numbered) {
    const size_t percent = path.find('%');
    if (percent != std::string::npos) {
        size_t pos = percent + 1;
        int digits = 0;
        if (pos < path.size() && path[pos] == '0') {
            ++pos;
            while (pos < path.size() && path[pos] >= '0' && path[pos] <= '9' && digits < 10) {
                digits = digits * 10 + (path[pos] - '0');
                ++pos;
            }
        }
        if (pos < path.size() && path[pos] == 'd') {
            char text[32] = {};
            std::snprintf(text, sizeof(text), "%0*llu", digits,
                          static_cast<unsigned long long>(number));
            return path.substr(0, percent) + text + path.substr(pos + 1);
        }
    }
    if (!numbered)
        return path;
    char suffix[32] = {};
    std::snprintf(suffix, sizeof(suffix), "-%04llu", static_cast<unsigned long long>(number));
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool has_extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    if (!has_extension)
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

std::string PictureSummary(uint64_t saved, const FirstPicture& first) {
    std::string line = "saved " + std::to_string(saved) + (saved == 1 ? " picture" : " pictures");
    if (saved > 0) {
        line += " " + std::to_string(first.width) + "x" + std::to_string(first.height) +
                " format " + std::to_string(static_cast<uint32_t>(first.format));
    }
    return line;
}

PngSink::PngSink(std::string path, bool numbered) : path_(std::move(path)), numbered_(numbered) {}

ConsumeResult PngSink::Consume(const uint8_t* record, size_t size, std::string* message) {
    vdev::FrameHeader header;
    const uint8_t* planes = nullptr;
    if (!ParsePictureRecord(record, size, &header, &planes, message)) {
        return ConsumeResult::kSkipped;
    }
    ConvertedPicture rgb;
    if (!converter_.Convert(header, planes, AV_PIX_FMT_RGB24, &rgb, message)) {
        return ConsumeResult::kSkipped;
    }
    QImage image(rgb.width, rgb.height, QImage::Format_RGB888);
    if (image.isNull()) {
        *message = "skipped a picture too large to hold as an image";
        return ConsumeResult::kSkipped;
    }
    const size_t row_bytes = 3 * static_cast<size_t>(rgb.width);
    for (int row = 0; row < rgb.height; ++row) {
        std::memcpy(image.scanLine(row),
                    rgb.planes[0].data() + static_cast<size_t>(row) * rgb.stride[0], row_bytes);
    }
    const std::string path = PicturePath(path_, saved_ + 1, numbered_);
    if (!image.save(QString::fromStdString(path), "PNG")) {
        *message = "cannot write " + path;
        return ConsumeResult::kFailed;
    }
    if (saved_ == 0)
        first_ = {header.width, header.height, header.format};
    ++saved_;
    return ConsumeResult::kSaved;
}

bool PngSink::Finish(std::string*) {
    return true;
}

std::string PngSink::Summary() const {
    return PictureSummary(saved_, first_);
}

std::unique_ptr<Y4mSink> Y4mSink::Create(const std::string& path, std::string* error) {
    OutputFile file = CreateOutputFile(path, error);
    if (!file)
        return nullptr;
    return std::make_unique<Y4mSink>(path, std::move(file));
}

Y4mSink::Y4mSink(std::string path, OutputFile file)
    : path_(std::move(path)), file_(std::move(file)) {}

ConsumeResult Y4mSink::Consume(const uint8_t* record, size_t size, std::string* message) {
    vdev::FrameHeader header;
    const uint8_t* planes = nullptr;
    if (!ParsePictureRecord(record, size, &header, &planes, message)) {
        return ConsumeResult::kSkipped;
    }
    const AVPixelFormat layout = Y4mLayoutFor(header.format);
    if (stream_layout_ == AV_PIX_FMT_NONE) {
        char stream_header[128] = {};
        const int length = std::snprintf(
            stream_header, sizeof(stream_header), "YUV4MPEG2 W%u H%d F30:1 Ip A1:1 %s\n",
            header.width, header.height, layout == AV_PIX_FMT_YUV422P ? "C422" : "C420");
        if (!WriteAll(file_.get(), stream_header, static_cast<size_t>(length), path_, message)) {
            return ConsumeResult::kFailed;
        }
        stream_layout_ = layout;
        first_ = {header.width, header.height, header.format};
    } else if (header.width != first_.width || header.height != first_.height ||
               layout != stream_layout_) {
        *message = "skipped a " + std::to_string(header.width) + "x" +
                   std::to_string(header.height) + " picture of format " +
                   std::to_string(static_cast<uint32_t>(header.format)) + ": the stream is " +
                   std::to_string(first_.width) + "x" + std::to_string(first_.height) + " " +
                   (stream_layout_ == AV_PIX_FMT_YUV422P ? "4:2:2" : "4:2:0");
        return ConsumeResult::kSkipped;
    }

    ConvertedPicture planar;
    if (!converter_.Convert(header, planes, layout, &planar, message)) {
        return ConsumeResult::kSkipped;
    }
    if (!WriteAll(file_.get(), kFrameMarker, std::strlen(kFrameMarker), path_, message)) {
        return ConsumeResult::kFailed;
    }
    const size_t width = header.width;
    const size_t height = static_cast<size_t>(header.height);
    const size_t chroma_width = (width + 1) / 2;
    const size_t chroma_height = layout == AV_PIX_FMT_YUV422P ? height : (height + 1) / 2;
    for (int plane = 0; plane < 3; ++plane) {
        const size_t row_bytes = plane == 0 ? width : chroma_width;
        const size_t rows = plane == 0 ? height : chroma_height;
        for (size_t row = 0; row < rows; ++row) {
            const uint8_t* data = planar.planes[plane].data() + row * planar.stride[plane];
            if (!WriteAll(file_.get(), data, row_bytes, path_, message)) {
                return ConsumeResult::kFailed;
            }
        }
    }
    ++saved_;
    return ConsumeResult::kSaved;
}

bool Y4mSink::Finish(std::string* error) {
    return CloseOutputFile(std::move(file_), path_, error);
}

std::string Y4mSink::Summary() const {
    return PictureSummary(saved_, first_);
}

}  // namespace vdev_reader

/*
 * Writes camera pictures to disk through two RecordSink kinds. PngSink converts each picture to
 * RGB24 and saves it as its own PNG through QImage, with the file name from PicturePath. Y4mSink
 * converts to planar 4:2:0 or 4:2:2 and hands each frame to one Y4mWriter. A bad record or a
 * failed conversion returns kSkipped, while a failed write returns kFailed, which ends the
 * reader's run. Each sink keeps the first saved picture's size and format for the summary line.
 */
#include "tools/vdev-reader/picture_sinks.h"

#include <QImage>
#include <QString>

#include <cstdio>
#include <cstring>
#include <utility>

namespace vdev_reader {
namespace {

// Packed 4:2:2 stays 4:2:2, keeping its full vertical chroma. NV12 and I420 are already 4:2:0.
AVPixelFormat Y4mLayoutFor(vdev::PixelFormat format) {
    return format == vdev::PixelFormat::kYuyv422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
}

}  // namespace

// Only the first '%' is looked at. A width is read only after a '0', so "frame-%03d.png" with 7
// gives "frame-007.png". A plain "%d" adds no padding. "%5d" is not a placeholder and falls
// through to the numbering below.
std::string PicturePath(const std::string& path, uint64_t number, bool numbered) {
    const size_t percent = path.find('%');
    if (percent != std::string::npos) {
        size_t pos = percent + 1;
        int digits = 0;
        if (pos < path.size() && path[pos] == '0') {
            ++pos;
            // Stops reading once the width reaches 10. So "%0123d" stops at '3', which is not 'd',
            // and is left as literal text.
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
    // At least four digits: 7 gives "-0007", 12345 gives "-12345".
    std::snprintf(suffix, sizeof(suffix), "-%04llu", static_cast<unsigned long long>(number));
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // The dot must follow the last slash with at least one character between them. So "dir.d/out"
    // becomes "dir.d/out-0001" and "/tmp/.x" becomes "/tmp/.x-0001".
    const bool has_extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    if (!has_extension)
        return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

std::string PictureSummary(uint64_t saved, const FirstPicture& first) {
    // Size and format appear only once something was saved. The format is printed as its number.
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
    // QImage is null when it cannot allocate a picture of this size.
    QImage image(rgb.width, rgb.height, QImage::Format_RGB888);
    if (image.isNull()) {
        *message = "skipped a picture too large to hold as an image";
        return ConsumeResult::kSkipped;
    }
    // Only the picture bytes of each row are copied, because the converted stride is padded to 64
    // and QImage has its own scan-line padding.
    const size_t row_bytes = 3 * static_cast<size_t>(rgb.width);
    for (int row = 0; row < rgb.height; ++row) {
        std::memcpy(image.scanLine(row),
                    rgb.planes[0].data() + static_cast<size_t>(row) * rgb.stride[0], row_bytes);
    }
    // Numbers start at 1. A failed save does not advance saved_, so the next picture would reuse
    // the same number.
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

// Each PNG is complete once saved, so there is nothing left to write.
bool PngSink::Finish(std::string*) {
    return true;
}

std::string PngSink::Summary() const {
    return PictureSummary(saved_, first_);
}

std::unique_ptr<Y4mSink> Y4mSink::Create(const std::string& path, std::string* error) {
    // Pictures carry no time, so the stream is marked 30 fps, the camera's usual rate.
    auto writer = tools_common::Y4mWriter::Create(path, 30, 1, error);
    if (!writer)
        return nullptr;
    return std::make_unique<Y4mSink>(std::move(writer));
}

Y4mSink::Y4mSink(std::unique_ptr<tools_common::Y4mWriter> writer) : writer_(std::move(writer)) {}

ConsumeResult Y4mSink::Consume(const uint8_t* record, size_t size, std::string* message) {
    vdev::FrameHeader header;
    const uint8_t* planes = nullptr;
    if (!ParsePictureRecord(record, size, &header, &planes, message)) {
        return ConsumeResult::kSkipped;
    }
    const AVPixelFormat layout = Y4mLayoutFor(header.format);
    ConvertedPicture planar;
    if (!converter_.Convert(header, planes, layout, &planar, message)) {
        return ConsumeResult::kSkipped;
    }
    tools_common::Y4mPicture picture;
    picture.width = header.width;
    picture.height = static_cast<uint32_t>(header.height);
    picture.chroma = layout == AV_PIX_FMT_YUV422P ? tools_common::Y4mChroma::k422
                                                  : tools_common::Y4mChroma::k420;
    // Both layouts from Y4mLayoutFor have three planes, so every entry is filled.
    for (int plane = 0; plane < 3; ++plane) {
        picture.planes[plane] = planar.planes[plane].data();
        picture.strides[plane] = planar.stride[plane];
    }
    // Writer results map one to one. Only kFailed ends the reader's run.
    switch (writer_->Write(picture, message)) {
        case tools_common::Y4mWriter::Result::kSkipped:
            return ConsumeResult::kSkipped;
        case tools_common::Y4mWriter::Result::kFailed:
            return ConsumeResult::kFailed;
        case tools_common::Y4mWriter::Result::kWritten:
            break;
    }
    // written() is 1 right after the first frame that was actually written, so skipped pictures
    // never become first_.
    if (writer_->written() == 1)
        first_ = {header.width, header.height, header.format};
    return ConsumeResult::kSaved;
}

bool Y4mSink::Finish(std::string* error) {
    return writer_->Finish(error);
}

std::string Y4mSink::Summary() const {
    return PictureSummary(writer_->written(), first_);
}

}  // namespace vdev_reader

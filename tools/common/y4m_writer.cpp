/*
 * Writes a YUV4MPEG2 file: the first non-empty picture writes the stream header with its size,
 * chroma layout and the current frame rate, and later pictures must match it or are skipped. Each
 * picture is written as a FRAME marker followed by its Y, U and V rows, plane by plane, read
 * through the strides. SetFrameRate only has an effect before that header.
 */
#include "tools/common/y4m_writer.h"

#include <cstdio>
#include <cstring>

namespace tools_common {

std::unique_ptr<Y4mWriter> Y4mWriter::Create(const std::string& path, uint32_t fps_num,
                                             uint32_t fps_den, std::string* error) {
    OutputFile file = CreateOutputFile(path, error);
    if (!file)
        return nullptr;
    return std::make_unique<Y4mWriter>(path, std::move(file), fps_num, fps_den);
}

// Zero rates become 30/1, so the header never carries a zero.
Y4mWriter::Y4mWriter(std::string path, OutputFile file, uint32_t fps_num, uint32_t fps_den)
    : path_(std::move(path)),
      file_(std::move(file)),
      fps_num_(fps_num == 0 ? 30 : fps_num),
      fps_den_(fps_den == 0 ? 1 : fps_den) {}

void Y4mWriter::SetFrameRate(uint32_t fps_num, uint32_t fps_den) {
    // Also ignores zero values, keeping the rate valid.
    if (started_ || fps_num == 0 || fps_den == 0)
        return;
    fps_num_ = fps_num;
    fps_den_ = fps_den;
}

Y4mWriter::Result Y4mWriter::Write(const Y4mPicture& picture, std::string* message) {
    if (!file_) {
        *message = path_ + " is already closed";
        return Result::kFailed;
    }
    // Checked before the header so an empty picture cannot fix a zero stream size.
    if (picture.width == 0 || picture.height == 0) {
        *message = "skipped an empty picture";
        return Result::kSkipped;
    }
    const bool is422 = picture.chroma == Y4mChroma::k422;
    // Only the first written picture fixes the stream's size and layout.
    if (!started_) {
        char header[128] = {};
        const int length = std::snprintf(
            header, sizeof(header), "YUV4MPEG2 W%u H%u F%u:%u Ip A1:1 %s\n", picture.width,
            picture.height, fps_num_, fps_den_, is422 ? "C422" : "C420");
        if (!WriteAll(file_.get(), header, static_cast<size_t>(length), path_, message))
            return Result::kFailed;
        started_ = true;
        width_ = picture.width;
        height_ = picture.height;
        chroma_ = picture.chroma;
    } else if (picture.width != width_ || picture.height != height_ || picture.chroma != chroma_) {
        *message = "skipped a " + std::to_string(picture.width) + "x" +
                   std::to_string(picture.height) + " picture (" + (is422 ? "4:2:2" : "4:2:0") +
                   "): the stream is " + std::to_string(width_) + "x" + std::to_string(height_) +
                   (chroma_ == Y4mChroma::k422 ? " 4:2:2" : " 4:2:0");
        return Result::kSkipped;
    }

    static const char kFrameMarker[] = "FRAME\n";
    if (!WriteAll(file_.get(), kFrameMarker, std::strlen(kFrameMarker), path_, message))
        return Result::kFailed;
    const size_t width = picture.width;
    const size_t height = picture.height;
    // Chroma width rounds up: width 7 gives 4; 4:2:0 also halves the height (5 gives 3) while
    // 4:2:2 keeps it.
    const size_t chroma_width = (width + 1) / 2;
    const size_t chroma_height = is422 ? height : (height + 1) / 2;
    for (int plane = 0; plane < 3; ++plane) {
        const size_t row_bytes = plane == 0 ? width : chroma_width;
        const size_t rows = plane == 0 ? height : chroma_height;
        for (size_t row = 0; row < rows; ++row) {
            // Rows are found by stride but only row_bytes are written, so padding past the width
            // stays out of the file.
            const uint8_t* data = picture.planes[plane] + row * picture.strides[plane];
            if (!WriteAll(file_.get(), data, row_bytes, path_, message))
                return Result::kFailed;
        }
    }
    // Each complete frame is pushed to the file before the count goes up.
    std::fflush(file_.get());
    ++written_;
    return Result::kWritten;
}

bool Y4mWriter::Finish(std::string* error) {
    // After a first Finish the file is null and this returns true.
    return CloseOutputFile(std::move(file_), path_, error);
}

}  // namespace tools_common

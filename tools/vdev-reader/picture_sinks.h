#pragma once
// Pictures from a virtual camera saved as PNG files or as one Y4M stream.

#include <cstdint>
#include <memory>
#include <string>

#include "orvo-devhost/vdev/records.h"
#include "tools/common/y4m_writer.h"
#include "tools/vdev-reader/picture_converter.h"
#include "tools/vdev-reader/record_sink.h"

namespace vdev_reader {

// The path of picture `number` (from 1): a "%d" / "%0Nd" in `path` takes the
// number; otherwise, when `numbered`, "-NNNN" goes before the extension
// (out.png -> out-0001.png); otherwise `path` itself.
std::string PicturePath(const std::string& path, uint64_t number, bool numbered);

// What the first saved picture looked like, for the summary line.
struct FirstPicture {
    uint32_t width = 0;
    int32_t height = 0;
    vdev::PixelFormat format = vdev::PixelFormat::kYuyv422;
};

std::string PictureSummary(uint64_t saved, const FirstPicture& first);

// One PNG file per picture, converted to RGB.
class PngSink : public RecordSink {
public:
    PngSink(std::string path, bool numbered);

    ConsumeResult Consume(const uint8_t* record, size_t size, std::string* message) override;
    bool Finish(std::string* error) override;
    std::string Summary() const override;

private:
    std::string path_;
    bool numbered_;
    PictureConverter converter_;
    uint64_t saved_ = 0;
    FirstPicture first_;
};

// One YUV4MPEG2 stream: 4:2:0 pictures (NV12, I420) as C420, packed 4:2:2 as
// C422. The stream has the size and chroma layout of its first picture;
// pictures that differ are skipped. Frames carry no time, so the stream is
// marked 30 fps, the camera's usual rate.
class Y4mSink : public RecordSink {
public:
    static std::unique_ptr<Y4mSink> Create(const std::string& path, std::string* error);

    ConsumeResult Consume(const uint8_t* record, size_t size, std::string* message) override;
    bool Finish(std::string* error) override;
    std::string Summary() const override;

    explicit Y4mSink(std::unique_ptr<tools_common::Y4mWriter> writer);

private:
    std::unique_ptr<tools_common::Y4mWriter> writer_;
    PictureConverter converter_;
    FirstPicture first_;
};

}  // namespace vdev_reader

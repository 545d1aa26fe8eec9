#pragma once
// One YUV4MPEG2 stream of planar 4:2:0 or 4:2:2 pictures. A Y4M stream has a
// single size and chroma layout: those of its first picture.

#include <cstdint>
#include <memory>
#include <string>

#include "tools/common/output_file.h"

namespace tools_common {

enum class Y4mChroma { k420, k422 };

struct Y4mPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    Y4mChroma chroma = Y4mChroma::k420;
    const uint8_t* planes[3] = {};
    size_t strides[3] = {};
};

class Y4mWriter {
public:
    enum class Result { kWritten, kSkipped, kFailed };

    // `fps_num`/`fps_den` are written into the stream header.
    static std::unique_ptr<Y4mWriter> Create(const std::string& path, uint32_t fps_num,
                                             uint32_t fps_den, std::string* error);

    // Writes one picture; a picture whose size or layout differs from the
    // stream's is skipped with a message saying why.
    Result Write(const Y4mPicture& picture, std::string* message);
    // The rate written into the stream header; ignored once a picture is written.
    void SetFrameRate(uint32_t fps_num, uint32_t fps_den);
    bool Finish(std::string* error);

    bool started() const { return started_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    Y4mChroma chroma() const { return chroma_; }
    uint64_t written() const { return written_; }

    Y4mWriter(std::string path, OutputFile file, uint32_t fps_num, uint32_t fps_den);

private:
    std::string path_;
    OutputFile file_;
    uint32_t fps_num_;
    uint32_t fps_den_;
    bool started_ = false;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    Y4mChroma chroma_ = Y4mChroma::k420;
    uint64_t written_ = 0;
};

}  // namespace tools_common

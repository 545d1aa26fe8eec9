#pragma once
// Converts a received picture to another pixel layout with libswscale.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "orvo-devhost/vdev/records.h"

struct SwsContext;

namespace vdev_reader {

// A picture in planes the converter owns. Rows are padded (`stride` is at
// least the row's bytes), so only `width` worth of each row is picture.
struct ConvertedPicture {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    int plane_count = 0;
    std::array<std::vector<uint8_t>, 3> planes;
    std::array<int, 3> stride{};
};

// Splits a picture record (frame header | planes) and checks that the planes
// are all there; false with a message otherwise.
bool ParsePictureRecord(const uint8_t* record, size_t size, vdev::FrameHeader* header,
                        const uint8_t** planes, std::string* message);

class PictureConverter {
public:
    PictureConverter();
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // `planes` holds the picture's planes back to back as the header sizes
    // them. `target` is AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P or AV_PIX_FMT_YUV422P.
    bool Convert(const vdev::FrameHeader& header, const uint8_t* planes, AVPixelFormat target,
                 ConvertedPicture* out, std::string* error);

private:
    struct SwsContextFree {
        void operator()(SwsContext* context) const;
    };
    std::unique_ptr<SwsContext, SwsContextFree> context_;
};

}  // namespace vdev_reader

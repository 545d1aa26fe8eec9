/*
 * Converts a received YUYV, NV12 or I420 camera picture into RGB24, planar 4:2:0 or planar 4:2:2
 * at the same size, using libswscale. ParsePictureRecord first splits a record and requires the
 * plane bytes to match the header exactly. Convert then allocates zeroed, row-aligned target
 * planes and copies each source plane into an aligned buffer padded with neutral grey. A source
 * plane short of rows repeats its last row. One SwsContext is kept per converter and reused
 * through sws_getCachedContext while successive pictures share size and layout.
 */
#include "tools/vdev-reader/picture_converter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace vdev_reader {
namespace {

// Rows handed to libswscale start on this boundary and end with slack: its
// vector code may read and write a little past a row's last pixel.
constexpr size_t kRowAlignment = 64;
// Extra bytes added after the last row of every plane buffer, source and target alike.
constexpr size_t kPlaneSlack = 64;

// Padding for chroma that a plane of an odd-sized picture lacks: neutral grey.
constexpr uint8_t kNeutralChroma = 0x80;

// Rounds up to a multiple: AlignUp(100, 64) is 128, AlignUp(64, 64) is 64, AlignUp(0, 64) is 0.
size_t AlignUp(size_t value, size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

struct PlaneShape {
    size_t row_bytes = 0;
    size_t rows = 0;
};

// What libswscale reads of each plane: whole chroma samples, so odd sizes
// round up.
std::array<PlaneShape, 3> SourceShapes(const vdev::FrameHeader& header) {
    // For a 5x3 picture: YUYV is one plane of 12 bytes by 3 rows; NV12 is luma 5x3 plus
    // interleaved chroma of 6 bytes by 2 rows; I420 is luma 5x3 plus two 3x2 chroma planes.
    const size_t width = header.width;
    const size_t height = static_cast<size_t>(header.height);
    const size_t chroma_width = (width + 1) / 2;
    const size_t chroma_height = (height + 1) / 2;
    switch (header.format) {
        case vdev::PixelFormat::kYuyv422:
            return {{{4 * chroma_width, height}, {}, {}}};
        case vdev::PixelFormat::kNv12:
            return {{{width, height}, {2 * chroma_width, chroma_height}, {}}};
        case vdev::PixelFormat::kI420:
            return {
                {{width, height}, {chroma_width, chroma_height}, {chroma_width, chroma_height}}};
    }
    // Reached only for a format value outside the enum. Every shape is then zero.
    return {};
}

AVPixelFormat SourceFormat(vdev::PixelFormat format) {
    switch (format) {
        case vdev::PixelFormat::kYuyv422:
            return AV_PIX_FMT_YUYV422;
        case vdev::PixelFormat::kNv12:
            return AV_PIX_FMT_NV12;
        case vdev::PixelFormat::kI420:
            return AV_PIX_FMT_YUV420P;
    }
    return AV_PIX_FMT_NONE;
}

// Copies a received plane into an aligned, padded one of the given shape.
// A plane with fewer rows than the shape (odd heights) repeats its last row.
void CopyPlane(const uint8_t* source, size_t source_size, size_t source_stride, PlaneShape shape,
               std::vector<uint8_t>* plane, int* stride) {
    // The max with 1 keeps the stride at least 64, even for a zero-width row.
    const size_t target_stride = AlignUp(std::max<size_t>(shape.row_bytes, 1), kRowAlignment);
    // Filled with grey first, so any byte not copied below (row tails, missing columns, slack)
    // reads as neutral chroma.
    plane->assign(target_stride * shape.rows + kPlaneSlack, kNeutralChroma);
    *stride = static_cast<int>(target_stride);
    // If the stride is 0, or the data is shorter than one row, nothing is copied and the plane
    // stays all grey.
    const size_t available_rows = source_stride == 0 ? 0 : source_size / source_stride;
    if (available_rows == 0)
        return;
    // If the sender's stride is shorter than the row libswscale reads, only stride bytes are
    // copied and the rest stays grey.
    const size_t copy_bytes = std::min(shape.row_bytes, source_stride);
    for (size_t row = 0; row < shape.rows; ++row) {
        // For example, I420 at height 5 needs 3 chroma rows. If only 2 arrived, row 2 repeats row
        // 1.
        const size_t source_row = std::min(row, available_rows - 1);
        std::memcpy(plane->data() + row * target_stride, source + source_row * source_stride,
                    copy_bytes);
    }
}

// The planes of `format` at the given size, for libswscale to write.
bool AllocateTarget(AVPixelFormat format, int width, int height, ConvertedPicture* out) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    std::array<PlaneShape, 3> shapes{};
    switch (format) {
        case AV_PIX_FMT_RGB24:
            out->plane_count = 1;
            shapes[0] = {3 * w, h};
            break;
        case AV_PIX_FMT_YUV420P:
            out->plane_count = 3;
            shapes = {{{w, h}, {(w + 1) / 2, (h + 1) / 2}, {(w + 1) / 2, (h + 1) / 2}}};
            break;
        case AV_PIX_FMT_YUV422P:
            out->plane_count = 3;
            shapes = {{{w, h}, {(w + 1) / 2, h}, {(w + 1) / 2, h}}};
            break;
        default:
            return false;
    }
    out->format = format;
    out->width = width;
    out->height = height;
    for (int i = 0; i < 3; ++i) {
        if (i >= out->plane_count) {
            out->planes[i].clear();
            out->stride[i] = 0;
            continue;
        }
        const size_t stride = AlignUp(shapes[i].row_bytes, kRowAlignment);
        out->planes[i].assign(stride * shapes[i].rows + kPlaneSlack, 0);
        out->stride[i] = static_cast<int>(stride);
    }
    return true;
}

}  // namespace

// *planes points into record itself, so it is valid only as long as the record is. Both missing
// and surplus plane bytes are rejected.
bool ParsePictureRecord(const uint8_t* record, size_t size, vdev::FrameHeader* header,
                        const uint8_t** planes, std::string* message) {
    if (size < vdev::kFrameHeaderSize ||
        !vdev::ParseFrameHeader(record, vdev::kFrameHeaderSize, header)) {
        *message = "skipped a record without a valid frame header";
        return false;
    }
    // size is at least the header size here, so the subtraction cannot wrap.
    if (size - vdev::kFrameHeaderSize != vdev::PictureDataSize(*header)) {
        *message = "skipped a picture whose planes do not match its header";
        return false;
    }
    *planes = record + vdev::kFrameHeaderSize;
    return true;
}

void PictureConverter::SwsContextFree::operator()(SwsContext* context) const {
    sws_freeContext(context);
}

PictureConverter::PictureConverter() = default;
PictureConverter::~PictureConverter() = default;

// Only the layout changes; width and height stay the same. On failure, *out may already hold
// allocated but unconverted planes.
bool PictureConverter::Convert(const vdev::FrameHeader& header, const uint8_t* planes,
                               AVPixelFormat target, ConvertedPicture* out, std::string* error) {
    const int width = static_cast<int>(header.width);
    const int height = header.height;
    if (!AllocateTarget(target, width, height, out)) {
        *error = "unsupported target layout";
        return false;
    }

    const std::array<PlaneShape, 3> shapes = SourceShapes(header);
    std::array<std::vector<uint8_t>, 3> source_planes;
    const uint8_t* source_data[4] = {};
    int source_stride[4] = {};
    const uint8_t* next = planes;
    // The planes follow each other by their plane_size from the header. Each is read with the
    // header's own stride. Entries past PlaneCount stay null.
    for (int i = 0; i < vdev::PlaneCount(header.format); ++i) {
        CopyPlane(next, header.plane_size[i], header.stride[i], shapes[i], &source_planes[i],
                  &source_stride[i]);
        source_data[i] = source_planes[i].data();
        next += header.plane_size[i];
    }

    // release() hands the old context to sws_getCachedContext, which returns it if the parameters
    // still match or a new one if they do not. reset takes ownership of the result. If it is null,
    // context_ is empty and the next call starts afresh.
    context_.reset(sws_getCachedContext(context_.release(), width, height,
                                        SourceFormat(header.format), width, height, target,
                                        SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!context_) {
        *error = "libswscale cannot convert this picture";
        return false;
    }
    uint8_t* target_data[4] = {};
    int target_stride[4] = {};
    for (int i = 0; i < out->plane_count; ++i) {
        target_data[i] = out->planes[i].data();
        target_stride[i] = out->stride[i];
    }
    const int rows = sws_scale(context_.get(), source_data, source_stride, 0, height, target_data,
                               target_stride);
    // Fewer rows than the picture height count as failure.
    if (rows != height) {
        *error = "libswscale converted " + std::to_string(rows) + " of " + std::to_string(height) +
                 " rows";
        return false;
    }
    return true;
}

}  // namespace vdev_reader

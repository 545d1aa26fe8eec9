#pragma once
// Writes idle-animation files: pictures in packed 4:2:2 (Y0 U Y1 V per
// pixel pair) are cut into 32 × 32 tiles and each tile is coded as black
// (code 0, palette word 0), as four 16 × 16 sub-tiles when some of them are
// black (code 10: 0 for a black sub-tile, 9 for a raw one), or raw (code 9).
// Edge tiles of a size that is not a multiple of 32 are 0 or 9.

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <vector>

namespace anim_encoder {

// One picture: width × height pixels, rows of width × 2 bytes, no padding.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> yuyv;
};

// The tile codes of one frame.
QByteArray EncodeFrame(const Picture& picture);

// The whole file: header, palette, frame table and the frames back to back.
// Every picture must have the size given.
QByteArray BuildFile(uint32_t width, uint32_t height, const std::vector<QByteArray>& frames);

// BT.601 limited-range conversion; the image's width must be even.
Picture FromImage(const QImage& image);

// Our own "waiting for camera" loop: the product name and a line under it
// on a black background, and a dot that swings left and right below them,
// frame `index` of `count` (the motion repeats every `count` frames).
Picture DrawWaitingFrame(uint32_t width, uint32_t height, uint32_t index, uint32_t count);

}  // namespace anim_encoder

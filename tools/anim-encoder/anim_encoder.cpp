/*
 * Turns pictures into the tile codes of an idle-animation file and assembles that file. Pictures
 * reach the packed 4:2:2 form in one of two ways: from a QImage through ToYuv, or drawn directly
 * by DrawWaitingFrame onto a Blank black picture with Plot, FillRect and the 5 × 7 font.
 * EncodeFrame scans each picture in 32-pixel tiles and uses IsBlack to choose between a one-byte
 * black code, a split into 16-pixel sub-tiles and raw rows copied by AppendRows. BuildFile writes
 * the fixed header and palette, reserves one offset per frame, and patches each offset as the
 * frame bytes are appended.
 */
#include "tools/anim-encoder/anim_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace anim_encoder {
namespace {

constexpr uint32_t kTile = 32;
constexpr uint32_t kSub = 16;
// PutLe32 writes this as the bytes 0x10 0x80 0x10 0x80, the same pixel pair that IsBlack compares
// against and Blank fills with.
constexpr uint32_t kBlack = 0x80108010;
// This is the number of bytes before the frame table: 64 bytes of header fields plus the 32-byte
// palette, as BuildFile writes them.
constexpr uint32_t kHeaderSize = 96;

void PutLe32(QByteArray& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void SetLe32(QByteArray& out, int offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Returns true when every Y0 U Y1 V word in the w × h region at (x, y) is the black word. It
// compares w / 2 words per row, so x and w must be even; every tile and sub-tile size used here
// is.
bool IsBlack(const Picture& p, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    static const uint8_t kWord[4] = {0x10, 0x80, 0x10, 0x80};
    for (uint32_t r = 0; r < h; ++r) {
        const uint8_t* row = p.yuyv.data() + (size_t{y} + r) * p.width * 2 + size_t{x} * 2;
        for (uint32_t c = 0; c < w / 2; ++c) {
            if (std::memcmp(row + 4 * c, kWord, 4) != 0)
                return false;
        }
    }
    return true;
}

// Copies the region's rows in order, w × 2 bytes each, so a 32 × 32 tile adds 2048 bytes and a 16
// × 16 sub-tile adds 512.
void AppendRows(QByteArray& out, const Picture& p, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    for (uint32_t r = 0; r < h; ++r) {
        const uint8_t* row = p.yuyv.data() + (size_t{y} + r) * p.width * 2 + size_t{x} * 2;
        out.append(reinterpret_cast<const char*>(row), static_cast<qsizetype>(w) * 2);
    }
}

struct Yuv {
    uint8_t y, u, v;
};

// Results are rounded and clamped to a byte: (0,0,0) gives Y 16, U 128, V 128, and (255,255,255)
// gives Y 235.
Yuv ToYuv(int r, int g, int b) {
    auto clamp = [](double v) {
        return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    };
    return {clamp(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0),
            clamp(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0),
            clamp(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0)};
}

// A blank picture: every pixel pair is the black word.
Picture Blank(uint32_t width, uint32_t height) {
    Picture p;
    p.width = width;
    p.height = height;
    p.yuyv.resize(size_t{width} * height * 2);
    for (size_t i = 0; i < p.yuyv.size(); i += 4) {
        p.yuyv[i] = 0x10;
        p.yuyv[i + 1] = 0x80;
        p.yuyv[i + 2] = 0x10;
        p.yuyv[i + 3] = 0x80;
    }
    return p;
}

// Sets one pixel; the pair's chroma takes the colour too (sharp edges on
// black backgrounds, which is all this artwork has).
void Plot(Picture& p, int x, int y, const Yuv& c, double alpha = 1.0) {
    if (x < 0 || y < 0 || x >= static_cast<int>(p.width) || y >= static_cast<int>(p.height))
        return;
    // Points at the pixel's pair: x = 5 gives pair 2 at byte offset 8, and its luma is byte 2 of
    // that pair.
    uint8_t* pair = p.yuyv.data() + size_t(y) * p.width * 2 + size_t(x / 2) * 4;
    // This is a linear blend: alpha 1 replaces the byte, and alpha 0.5 with under 16 and over 235
    // gives lround(125.5) = 126.
    auto mix = [alpha](uint8_t under, uint8_t over) {
        return static_cast<uint8_t>(std::lround(under + (over - under) * alpha));
    };
    // Even x writes Y0 (byte 0) and odd x writes Y1 (byte 2); both chroma bytes of the pair are
    // blended either way.
    pair[(x % 2) * 2] = mix(pair[(x % 2) * 2], c.y);
    pair[1] = mix(pair[1], c.u);
    pair[3] = mix(pair[3], c.v);
}

void FillRect(Picture& p, int x, int y, int w, int h, const Yuv& c) {
    for (int r = 0; r < h; ++r)
        for (int col = 0; col < w; ++col)
            Plot(p, x + col, y + r, c);
}

// A 5 × 7 pixel font, rows top to bottom, bit 4 the leftmost column.
const std::map<char, std::array<uint8_t, 7>>& Font() {
    static const std::map<char, std::array<uint8_t, 7>> kFont = {
        {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
        {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
        {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
        {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
        {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
        {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
        {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
        {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
        {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
        {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
        {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
        {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
        {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
        {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
        {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
        {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
        {' ', {0, 0, 0, 0, 0, 0, 0}},
    };
    return kFont;
}

// Each glyph takes 5 units plus a 1-unit gap, and the trailing gap is dropped, so 20 characters at
// unit 4 measure 476 pixels.
int TextWidth(const char* text, int unit) {
    return static_cast<int>(std::strlen(text)) * 6 * unit - unit;
}

void DrawText(Picture& p, const char* text, int x, int y, int unit, const Yuv& c) {
    // Characters missing from the font still advance x by one cell and leave a blank gap.
    for (const char* ch = text; *ch; ++ch, x += 6 * unit) {
        auto glyph = Font().find(*ch);
        if (glyph == Font().end())
            continue;
        // Each lit bit becomes a unit × unit square; 0x10 >> col walks from the leftmost column
        // rightwards.
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (glyph->second[row] & (0x10 >> col))
                    FillRect(p, x + col * unit, y + row * unit, unit, unit, c);
    }
}

// Division truncates toward zero, so a negative value such as -5 with step 32 gives 0.
int AlignDown(int value, int step) {
    return value / step * step;
}

}  // namespace

// Tiles are visited row by row, left to right. Tiles on the right and bottom edges shrink to what
// remains: 720 rows give 22 full tile rows and one of 16.
QByteArray EncodeFrame(const Picture& p) {
    QByteArray out;
    for (uint32_t ty = 0; ty < p.height; ty += kTile) {
        const uint32_t h = std::min(kTile, p.height - ty);
        for (uint32_t tx = 0; tx < p.width; tx += kTile) {
            const uint32_t w = std::min(kTile, p.width - tx);
            if (IsBlack(p, tx, ty, w, h)) {
                out.append('\0');
                continue;
            }
            // Only full tiles may be split; edge tiles go straight to the raw code.
            if (w == kTile && h == kTile) {
                bool black[4];
                int black_count = 0;
                // Sub-tile q sits at column q % 2 and row q / 2, so the order is top-left,
                // top-right, bottom-left, bottom-right, which is also the order they are written
                // in.
                for (uint32_t q = 0; q < 4; ++q) {
                    black[q] = IsBlack(p, tx + (q % 2) * kSub, ty + (q / 2) * kSub, kSub, kSub);
                    black_count += black[q];
                }
                // Here at least one but not all four sub-tiles are black, since the whole tile was
                // not black. With no black sub-tile, the tile falls through and is written raw.
                if (black_count > 0) {
                    out.append(static_cast<char>(10));
                    for (uint32_t q = 0; q < 4; ++q) {
                        if (black[q]) {
                            out.append('\0');
                        } else {
                            out.append(static_cast<char>(9));
                            AppendRows(out, p, tx + (q % 2) * kSub, ty + (q / 2) * kSub, kSub,
                                       kSub);
                        }
                    }
                    continue;
                }
            }
            out.append(static_cast<char>(9));
            AppendRows(out, p, tx, ty, w, h);
        }
    }
    return out;
}

QByteArray BuildFile(uint32_t width, uint32_t height, const std::vector<QByteArray>& frames) {
    const auto count = static_cast<uint32_t>(frames.size());
    QByteArray out;
    out.append("ORVO", 4);
    PutLe32(out, 0xAAEF5571);
    PutLe32(out, 0xC1D77A13);
    PutLe32(out, 1);
    PutLe32(out, width);
    PutLe32(out, height);
    PutLe32(out, 0);
    PutLe32(out, count);
    for (int i = 0; i < 4; ++i)
        PutLe32(out, 0);
    // These are the table offset (96) and the first-frame offset: with 3 frames, the frames start
    // at byte 108.
    PutLe32(out, kHeaderSize);
    PutLe32(out, kHeaderSize + 4 * count);
    PutLe32(out, 0);
    PutLe32(out, 0);
    // Palette entry 0 is black and the seven zero entries follow, ending at byte 96.
    PutLe32(out, kBlack);
    for (int i = 1; i < 8; ++i)
        PutLe32(out, 0);
    // Reserves one four-byte absolute offset per frame, patched in the loop below.
    const int table = out.size();
    for (uint32_t i = 0; i < count; ++i)
        PutLe32(out, 0);
    for (uint32_t i = 0; i < count; ++i) {
        // Each frame's offset is the file size just before its bytes are appended, so frame 0
        // starts right after the table.
        SetLe32(out, table + 4 * static_cast<int>(i), static_cast<uint32_t>(out.size()));
        out.append(frames[i]);
    }
    return out;
}

Picture FromImage(const QImage& source) {
    // Converting to 32-bit RGB lets each scanline be read as QRgb values whatever the source
    // format.
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    Picture p;
    p.width = static_cast<uint32_t>(image.width());
    p.height = static_cast<uint32_t>(image.height());
    p.yuyv.resize(size_t{p.width} * p.height * 2);
    for (uint32_t y = 0; y < p.height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(static_cast<int>(y)));
        uint8_t* out = p.yuyv.data() + size_t{y} * p.width * 2;
        for (uint32_t x = 0; x + 1 < p.width; x += 2) {
            const Yuv a = ToYuv(qRed(row[x]), qGreen(row[x]), qBlue(row[x]));
            const Yuv b = ToYuv(qRed(row[x + 1]), qGreen(row[x + 1]), qBlue(row[x + 1]));
            out[2 * x] = a.y;
            // The pair keeps two lumas but shares one chroma, averaged and rounded up: U values of
            // 100 and 101 give 101.
            out[2 * x + 1] = static_cast<uint8_t>((a.u + b.u + 1) / 2);
            out[2 * x + 2] = b.y;
            out[2 * x + 3] = static_cast<uint8_t>((a.v + b.v + 1) / 2);
        }
    }
    return p;
}

Picture DrawWaitingFrame(uint32_t width, uint32_t height, uint32_t index, uint32_t count) {
    Picture p = Blank(width, height);
    const Yuv white = ToYuv(235, 235, 235);
    const Yuv grey = ToYuv(140, 140, 150);
    const Yuv accent = ToYuv(255, 140, 30);

    const char* title = "ORVO WIRELESS WEBCAM";
    const char* subtitle = "WAITING FOR CAMERA";
    // Letters of 7 units fit one 32-pixel tile row: few tiles per frame.
    const int unit = height >= 720 ? 4 : 3;
    const int small = 2;
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    // The text starts on a tile-row boundary and is centred inside that row. At height 720 the row
    // begins at 288, so the 28-pixel-tall title is at 290 and the subtitle is at 329 in the next
    // row.
    const int title_y = AlignDown(h / 2 - 48, 32) + (32 - 7 * unit) / 2;
    const int subtitle_y = AlignDown(h / 2 - 48, 32) + 32 + (32 - 7 * small) / 2;
    // Text is centred horizontally: at width 1280 the 476-pixel title starts at x 402.
    DrawText(p, title, (w - TextWidth(title, unit)) / 2, title_y, unit, white);
    DrawText(p, subtitle, (w - TextWidth(subtitle, small)) / 2, subtitle_y, small, grey);

    // The dot swings along a line below the text, once per loop.
    const double phase = 2.0 * M_PI * index / (count ? count : 1);
    const double radius = unit * 2.5;
    // With radius 10 at unit 4 and width 1280, the dot's centre runs from 412 to 868, so its edge
    // stays within the title's span of 402 to 878.
    const double span = TextWidth(title, unit) / 2.0 - radius;
    const double cx = w / 2.0 + span * std::sin(phase);
    // The dot's centre sits 16 pixels into the tile row two below the subtitle's row: 400 at
    // height 720.
    const double cy = AlignDown(h / 2 - 48, 32) + 64 + 32 + 16;
    for (int y = static_cast<int>(cy - radius - 1); y <= static_cast<int>(cy + radius + 1); ++y) {
        for (int x = static_cast<int>(cx - radius - 1); x <= static_cast<int>(cx + radius + 1);
             ++x) {
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            // Coverage falls from 1 to 0 across the last pixel of the rim, measured from pixel
            // centres, and is passed to Plot as alpha.
            const double coverage = std::clamp(radius + 0.5 - d, 0.0, 1.0);
            if (coverage > 0.0)
                Plot(p, x, y, accent, coverage);
        }
    }
    return p;
}

}  // namespace anim_encoder

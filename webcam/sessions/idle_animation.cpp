/*
 * Decodes one frame of the tile-coded idle animation into a caller's picture buffer, and paces the
 * thread that shows the frames. ReadFileInfo checks the header and copies its fields.
 * DecodeAnimationFrame then takes the frame's offset from the table and walks the tiles row by
 * row. It pulls each tile's code and payload through one CodeReader, so no read goes past the
 * file's end. TryFill handles palette and word fills through FillWords, CopyRows handles raw
 * tiles, and split tiles repeat both for each 16 × 16 quarter. RunAnimationLoop drives numbered
 * ticks against absolute deadlines counted from one start time read through an ISteadyClock.
 */
#include "webcam/sessions/idle_animation.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace animation {
namespace {

// Builds the value byte by byte, so the result is the same on any host byte order and needs no
// alignment of p.
uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A bounds-checked reader over one frame's codes.
class CodeReader {
public:
    // pos_ starts at the frame's offset inside the whole file. Each read checks the bytes left
    // before moving pos_, and on a short input it reports false or nullptr without advancing.
    CodeReader(const uint8_t* data, size_t size, size_t offset)
        : data_(data), size_(size), pos_(offset) {}

    bool Byte(uint8_t* out) {
        if (pos_ >= size_)
            return false;
        *out = data_[pos_++];
        return true;
    }
    bool Word(uint32_t* out) {
        if (size_ - pos_ < 4 || pos_ > size_)
            return false;
        *out = ReadLe32(data_ + pos_);
        pos_ += 4;
        return true;
    }
    // Hands out a pointer into the file and skips past it. For a raw 32 × 32 tile this is 32 × 64
    // = 2048 bytes, or nullptr when fewer remain.
    const uint8_t* Take(size_t bytes) {
        if (pos_ > size_ || size_ - pos_ < bytes)
            return nullptr;
        const uint8_t* p = data_ + pos_;
        pos_ += bytes;
        return p;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_;
};

// Each word holds two pixels, so a row gets width / 2 copies. A 32-pixel tile row is 16 words, or
// 64 bytes. The rows start stride bytes apart in the picture.
void FillWords(uint8_t* dst, uint32_t stride, uint32_t width, uint32_t rows, uint32_t word) {
    uint8_t bytes[4];
    bytes[0] = static_cast<uint8_t>(word);
    bytes[1] = static_cast<uint8_t>(word >> 8);
    bytes[2] = static_cast<uint8_t>(word >> 16);
    bytes[3] = static_cast<uint8_t>(word >> 24);
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* row = dst + size_t{r} * stride;
        for (uint32_t w = 0; w < width / 2; ++w)
            std::memcpy(row + 4 * w, bytes, 4);
    }
}

// The payload is packed with no row padding (width × 2 bytes per row), so it is taken as one
// block. It is then spread over rows stride bytes apart in the picture.
bool CopyRows(CodeReader& in, uint8_t* dst, uint32_t stride, uint32_t width, uint32_t rows) {
    const size_t row_bytes = size_t{width} * 2;
    const uint8_t* src = in.Take(row_bytes * rows);
    if (!src)
        return false;
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(dst + size_t{r} * stride, src + r * row_bytes, row_bytes);
    return true;
}

// A fill code (0-8) for a block of width × rows; false when the code is
// not a fill or its word is missing. `*done` tells whether it was a fill.
bool TryFill(uint8_t code, CodeReader& in, const FileInfo& info, uint8_t* dst, uint32_t stride,
             uint32_t width, uint32_t rows, bool* done) {
    *done = false;
    // Codes 0-7 index the header palette directly and read nothing more from the stream.
    if (code < 8) {
        FillWords(dst, stride, width, rows, info.palette[code]);
        *done = true;
        return true;
    }
    // Any code from 9 upward leaves *done false and returns true, which lets the caller treat it
    // as raw or split.
    if (code == kCodeWordFill) {
        uint32_t word = 0;
        if (!in.Word(&word))
            return false;
        FillWords(dst, stride, width, rows, word);
        *done = true;
    }
    return true;
}

}  // namespace

// Offsets 16, 20, 28, 48 and 64..95 all lie inside the 96-byte header, so the size check guards
// every read that follows.
bool ReadFileInfo(const QByteArray& file, FileInfo* info) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.constData());
    const auto size = static_cast<uint64_t>(file.size());
    if (size < kHeaderSize)
        return false;
    FileInfo out;
    out.width = ReadLe32(p + 16);
    out.height = ReadLe32(p + 20);
    out.frame_count = ReadLe32(p + 28);
    out.table_offset = ReadLe32(p + 48);
    for (int i = 0; i < 8; ++i)
        out.palette[i] = ReadLe32(p + 64 + 4 * i);
    if (out.width == 0 || out.height == 0 || out.width % 2 != 0 || out.frame_count == 0)
        return false;
    // The 8192 limit keeps width × 2 and the row offsets well inside 32 bits for the caller's
    // stride check.
    if (out.width > 8192 || out.height > 8192)
        return false;
    // The sum is done in 64 bits so a large offset cannot wrap. For example, table offset 96 with
    // 10 frames needs at least 136 bytes.
    if (uint64_t{out.table_offset} + uint64_t{out.frame_count} * 4 > size)
        return false;
    *info = out;
    return true;
}

}  // namespace animation

bool DecodeAnimationFrame(uint8_t* destination, uint32_t stride, uint32_t frame_number,
                          const QByteArray& file) {
    using namespace animation;
    FileInfo info;
    if (!destination || !ReadFileInfo(file, &info) || stride < info.width * 2)
        return false;
    const auto* data = reinterpret_cast<const uint8_t*>(file.constData());
    const auto size = static_cast<size_t>(file.size());
    // Frame numbers wrap around the animation: with 5 frames, frame 12 shows index 2.
    const uint32_t index = frame_number % info.frame_count;
    const uint32_t offset = ReadLe32(data + info.table_offset + 4 * size_t{index});
    // The table entry is only known to lie inside the file; the frame's content is checked read by
    // read in the CodeReader.
    if (offset >= size)
        return false;
    CodeReader in(data, size, offset);

    // Edge tiles are clipped. For a width of 100, the tiles start at x = 0, 32, 64 and 96, and the
    // last one is 4 pixels wide. The destination offset uses 2 bytes per pixel.
    for (uint32_t ty = 0; ty < info.height; ty += kTile) {
        const uint32_t rows = info.height - ty < kTile ? info.height - ty : kTile;
        for (uint32_t tx = 0; tx < info.width; tx += kTile) {
            const uint32_t width = info.width - tx < kTile ? info.width - tx : kTile;
            const bool full = rows == kTile && width == kTile;
            uint8_t* dst = destination + size_t{ty} * stride + size_t{tx} * 2;
            uint8_t code = 0;
            if (!in.Byte(&code))
                return false;
            bool filled = false;
            if (!TryFill(code, in, info, dst, stride, width, rows, &filled))
                return false;
            if (filled)
                continue;
            if (code == kCodeRaw) {
                if (!CopyRows(in, dst, stride, width, rows))
                    return false;
                continue;
            }
            // Only full 32 × 32 tiles may split, so an edge tile with code 10, or any code above
            // 10, ends the decode with false.
            if (code != kCodeSplit || !full)
                return false;
            for (uint32_t q = 0; q < 4; ++q) {
                // The quarters go top-left, top-right, bottom-left, bottom-right: q / 2 picks 16
                // rows down and q % 2 picks 32 bytes across.
                uint8_t* sub = dst + size_t{(q / 2) * kSubTile} * stride + (q % 2) * kSubTile * 2;
                uint8_t sub_code = 0;
                if (!in.Byte(&sub_code))
                    return false;
                bool sub_filled = false;
                if (!TryFill(sub_code, in, info, sub, stride, kSubTile, kSubTile, &sub_filled))
                    return false;
                // Inside a split, every code that is not a fill, 9 and 10 included, means 16 raw
                // rows of 32 bytes.
                if (!sub_filled && !CopyRows(in, sub, stride, kSubTile, kSubTile))
                    return false;
            }
        }
    }
    return true;
}

namespace animation {

// Nanoseconds since the steady clock's epoch, so values from this class can only be compared with
// each other, not with wall time.
int64_t SystemSteadyClock::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SystemSteadyClock::sleepFor(int64_t ns) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

void RunAnimationLoop(ISteadyClock& clock, const std::function<bool()>& running,
                      const std::function<void(uint64_t k)>& tick) {
    // The start is read before the first running() check, so every deadline counts from the moment
    // the loop was entered.
    const int64_t start = clock.now();
    if (!running())
        return;
    for (uint64_t k = 1;; ++k) {
        // Deadlines come from k, not from the previous tick, so sleep errors do not add up. Tick 1
        // falls 33,366,666 ns after the start, and tick 3 falls exactly 100,100,000 ns after it.
        const int64_t deadline = TickDeadline(start, k);
        // A tick whose deadline has already passed is skipped entirely, and the loop moves on to k
        // + 1 at once.
        if (deadline >= clock.now()) {
            tick(k);
            // Sleeping repeats until the clock reaches the deadline, because a sleep may return
            // early.
            for (int64_t now = clock.now(); now < deadline; now = clock.now())
                clock.sleepFor(deadline - now);
        }
        if (!running())
            return;
    }
}

}  // namespace animation

#pragma once
// The idle animation: tile-coded 4:2:2 pictures (Y0 U Y1 V, two pixels per
// 32-bit word) in files of this layout, all words little-endian:
//   0 "ORVO" | 4, 8 format words | 12 version | 16 width | 20 height
//  24 reserved | 28 frame count N | 32..47 reserved | 48 frame table offset
//  52 first frame offset | 56..63 reserved | 64 palette, 8 words | 96 frame
//  table: N offsets from the file start.
// A frame is a stream of one code per 32 × 32 tile, row by row (narrower
// tiles end a row, shorter tiles end the picture): 0-7 palette fill, 8 word
// fill (the word follows), 9 raw tile (rows of 64 bytes), 10 four 16 × 16
// sub-tiles each with its own code (0-7, 8 + word, anything else raw rows of
// 32 bytes). Edge tiles take codes 0-9 only, raw with their own width.
//
// And the pacing of the output thread that shows it: absolute deadlines at
// 29.97 frames per second from one start, late ticks skipped.

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace animation {

constexpr uint32_t kTile = 32;
constexpr uint32_t kSubTile = 16;
constexpr uint32_t kHeaderSize = 96;
constexpr uint32_t kBlackWord = 0x80108010;  // Y 16, U/V 128
constexpr uint8_t kCodeWordFill = 8;
constexpr uint8_t kCodeRaw = 9;
constexpr uint8_t kCodeSplit = 10;

struct FileInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frame_count = 0;
    uint32_t table_offset = 0;
    uint32_t palette[8] = {};
};

// False when the header or the frame table does not fit in the file, or
// the picture size is zero or odd in width.
bool ReadFileInfo(const QByteArray& file, FileInfo* info);

}  // namespace animation

// Decodes frame (frame_number mod N) into `destination` (rows of `stride`
// bytes, at least width × 2 each, height rows). False at the first invalid
// code or when the frame runs past the end of the file: the destination
// then holds a partly decoded picture.
bool DecodeAnimationFrame(uint8_t* destination, uint32_t stride, uint32_t frame_number,
                          const QByteArray& file);

namespace animation {

// The output thread's clock: steady nanoseconds, and a sleep.
class ISteadyClock {
public:
    virtual ~ISteadyClock() = default;
    virtual int64_t now() = 0;
    virtual void sleepFor(int64_t ns) = 0;
};

class SystemSteadyClock : public ISteadyClock {
public:
    int64_t now() override;
    void sleepFor(int64_t ns) override;
};

// Tick k lies k × 100,100,000 / 3 ns after the start (29.97 per second).
inline int64_t TickDeadline(int64_t start_ns, uint64_t k) {
    return start_ns + static_cast<int64_t>(static_cast<__int128>(k) * 100'100'000 / 3);
}

// The output loop: for k = 1, 2, ... `tick(k)` runs when tick k's deadline
// has not passed yet, then the loop sleeps until that deadline; a late tick
// is skipped without output or sleep. `running` is read before the first
// tick and after each one.
void RunAnimationLoop(ISteadyClock& clock, const std::function<bool()>& running,
                      const std::function<void(uint64_t k)>& tick);

}  // namespace animation

#pragma once
// The presentation half of a stream session: maps each decoded picture's and
// audio block's camera time to host time through the clock model's
// prediction, keeps the audio in step with the camera clock (overlaps
// dropped, holes jumped, one sample stretched or shrunk per block while the
// output drifts beyond a 4 ms reserve) and keeps the statistics behind the
// video and audio texts.
//
// Time units: ticks of 1/960,000 s. Host ticks count from the session's host
// base time; the model predicts host ticks − camera ticks.
//
// Threads: each class is driven by one decoder thread; the resets come from
// the session's other threads. A terminal mutex per class covers both; it is
// never held while the caller hands media on.

#include <QString>

#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace sessions {

// The clock model's prediction terms, as copied under the sync mutex.
struct TimeMapping {
    bool has_fit = false;
    int64_t x0 = 0;
    int64_t y0 = 0;
    double k = 0.0;
    double a = 0.0;
};

// Host ticks of camera ticks `pts`: pts + y0 + ⌊(pts − x0)·k + a + 0.5⌋.
// False when there is no fit or the result is out of range.
bool MapToHostTicks(const TimeMapping& mapping, int64_t pts, int64_t* host_ticks);
// Ticks to nanoseconds, (ticks × 3125 + 1) ÷ 3, truncating; false on overflow.
bool TicksToNs(int64_t ticks, int64_t* ns);

// Minimum, maximum, count and sum of a series.
struct SeriesStats {
    int64_t min = std::numeric_limits<int64_t>::max();
    int64_t max = std::numeric_limits<int64_t>::min();
    uint64_t count = 0;
    double sum = 0.0;
    void Add(int64_t value);
    double Average() const { return count ? sum / static_cast<double>(count) : 0.0; }
};

class VideoTiming {
public:
    struct Presentation {
        bool deliver = false;  // false: no fit (or an absurd time stamp): drop
        bool overlap = false;  // behind the expected time stamp, still shown
        int64_t pts = 0;       // camera ticks
        int64_t host_ns = 0;
        int64_t device_timestamp = 0;
    };

    // The frame rate the MVTP connection announced. A zero rate leaves the
    // factors as they were.
    void SetFrameRate(uint32_t num, uint32_t den);
    // 0 at a (re)start, the largest value when the web session stops.
    void SetExpected(int64_t pts);
    void ResetStatistics();

    // One decoded picture with the camera's time stamp.
    Presentation OnPicture(uint64_t timestamp, const TimeMapping& mapping, int64_t host_base_ns);
    // After delivery: the delays of that picture.
    void AddDelays(int64_t receive_ns, int64_t host_ns, int64_t now_ns);

    // The statistics text for the picture just presented.
    QString StatisticsText(const Presentation& p, int64_t receive_ns, int64_t now_ns,
                           const QString& codec, const QString& adapter, uint64_t queue) const;

    int64_t ticksPerFrame() const;
    int64_t expected() const;
    uint64_t frameCount() const;
    int64_t gapSum() const;
    int64_t overlapSum() const;

private:
    mutable std::mutex mutex_;
    int64_t ticks_per_unit_ = 32;      // 960,000 ÷ 30,000
    int64_t ticks_per_frame_ = 32032;  // × 1001
    int64_t expected_ = 0;
    uint64_t frame_count_ = 0;
    int64_t gap_sum_ = 0;
    int64_t overlap_sum_ = 0;
    SeriesStats receive_delay_;
    SeriesStats decode_delay_;
};

class AudioTiming {
public:
    struct Output {
        bool deliver = false;
        const uint8_t* samples = nullptr;  // the input, or the work buffer
        uint64_t length = 0;               // bytes
        int64_t device_timestamp = 0;
        int64_t pts = 0;
        int64_t host_ns = 0;  // the block's mapped host time
        uint32_t samples_in = 0;
        // What the block caused, for the caller's log lines.
        bool overlap = false;
        int64_t overlap_ticks = 0;
        bool gap = false;
        int64_t gap_ticks = 0;
    };

    struct Counters {
        int64_t output_position = 0;  // samples
        uint64_t stretch_count = 0;
        uint64_t shrink_count = 0;
        int64_t forward_jumps = 0;
        int64_t backward_jumps = 0;  // a negative sum
        int64_t last_offset = 0;     // d of the last block
        uint64_t valid_samples = 0;
        int64_t gap_sum = 0;
        int64_t overlap_sum = 0;
    };

    // Sample rate and denominator as announced; sets the reserve (4 ms) and
    // the jump threshold (5 ms). A zero rate leaves everything as it was.
    void SetSampleRate(uint32_t rate, uint32_t den, uint32_t channels);
    void SetExpected(int64_t pts);
    void ResetStatistics();

    // One decoded block of interleaved 16-bit samples. The returned samples
    // stay valid until the next call.
    Output OnBlock(uint64_t timestamp, const uint8_t* data, uint64_t bytes,
                   const TimeMapping& mapping, int64_t host_base_ns);
    void AddStatistics(uint32_t samples, int64_t receive_ns, int64_t host_ns, int64_t now_ns);
    QString StatisticsText(const Output& o, int64_t receive_ns, int64_t now_ns) const;

    Counters counters() const;
    int64_t ticksPerSample() const;
    int64_t reserve() const;
    int64_t jumpThreshold() const;
    int64_t expected() const;

private:
    // Mutex held.
    void Resize(const uint8_t* data, uint32_t n, uint32_t m);

    mutable std::mutex mutex_;
    int64_t ticks_per_unit_ = 20;  // 960,000 ÷ 48,000
    int64_t ticks_per_sample_ = 20;
    uint32_t channels_ = 2;
    int64_t reserve_ = 192;
    int64_t jump_threshold_ = 240;
    int64_t expected_ = 0;
    int64_t stretch_threshold_ = 192;
    int64_t shrink_threshold_ = 192;
    Counters counters_;
    SeriesStats packet_samples_;
    SeriesStats receive_delay_;
    SeriesStats decode_delay_;
    std::vector<int16_t> work_;  // decoder thread only
};

// The stretch (m = n + 1) and shrink (m = n − 1) interpolation over
// interleaved 16-bit stereo, as the correction writes it.
void ResizeStereoBlock(const int16_t* in, uint32_t n, int16_t* out, uint32_t m);

}  // namespace sessions

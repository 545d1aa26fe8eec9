/*
 * Turns camera time stamps of decoded pictures and audio blocks into host presentation times and
 * keeps the counters shown in the statistics texts. A stamp becomes camera ticks through ToTicks,
 * then host ticks through MapToHostTicks with the clock model's terms, then nanoseconds through
 * TicksToNs plus the session's host base. VideoTiming and AudioTiming each track the next expected
 * stamp to count gaps and overlaps. AudioTiming also keeps an output sample position that it
 * jumps, or corrects one sample per block, to stay near the mapped time. Each class guards all of
 * its state with its own mutex, and every public method takes it once.
 */
#include "webcam/sessions/media_timing.h"

#include <cmath>
#include <cstring>

#include "webcam/sessions/stream_types.h"

namespace sessions {
namespace {

using i128 = __int128;

// Camera and host times beyond this are garbage from the network, not a
// clock: keeps every product below in 64 bits (and far from the model's
// own limit of 2^62).
constexpr int64_t kMaxTicks = int64_t{1} << 58;

// 960,000 ticks per second divided by 1000, used to print tick sums in milliseconds.
constexpr double kTicksPerMs = 960.0;

QString Fixed(double value) {
    return QString::number(value, 'f', 6);
}

double NsToSeconds(int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

double NsToMs(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// Camera time stamp × ticks per unit, or false when that leaves the range.
bool ToTicks(uint64_t timestamp, int64_t ticks_per_unit, int64_t* pts) {
    if (ticks_per_unit <= 0)
        return false;
    // The product is kept at or below 2^58. With 32 ticks per unit, for example, stamps above 2^53
    // are refused.
    if (timestamp > static_cast<uint64_t>(kMaxTicks / ticks_per_unit))
        return false;
    *pts = static_cast<int64_t>(timestamp) * ticks_per_unit;
    return true;
}

}  // namespace

bool MapToHostTicks(const TimeMapping& mapping, int64_t pts, int64_t* host_ticks) {
    if (!mapping.has_fit)
        return false;
    // The correction rounds half up through floor(x + 0.5). With pts − x0 = 1000, k = 0.001 and a
    // = 2.3, it gives floor(3.8) = 3.
    const double correction =
        std::floor(static_cast<double>(pts - mapping.x0) * mapping.k + mapping.a + 0.5);
    if (!std::isfinite(correction) || std::fabs(correction) > static_cast<double>(kMaxTicks))
        return false;
    // The sum is taken in 128 bits so that y0 and a large pts cannot wrap before the range check.
    const i128 result = i128{pts} + mapping.y0 + static_cast<int64_t>(correction);
    if (result > kMaxTicks || result < -kMaxTicks)
        return false;
    *host_ticks = static_cast<int64_t>(result);
    return true;
}

bool TicksToNs(int64_t ticks, int64_t* ns) {
    if (ticks > kMaxTicks || ticks < -kMaxTicks)
        return false;
    *ns = (ticks * 3125 + 1) / 3;
    return true;
}

void SeriesStats::Add(int64_t value) {
    // min starts at the largest and max at the smallest value, so the first Add sets both.
    if (value < min)
        min = value;
    if (value > max)
        max = value;
    ++count;
    sum += static_cast<double>(value);
}

// ---------------------------------------------------------------- video

void VideoTiming::SetFrameRate(uint32_t num, uint32_t den) {
    if (num == 0 || den == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Integer division: a rate of 30000/1001 gives 32 ticks per unit and 32 × 1001 = 32032 ticks
    // per frame.
    ticks_per_unit_ = devtime::kTicksPerSecond / num;
    ticks_per_frame_ = ticks_per_unit_ * den;
}

void VideoTiming::SetExpected(int64_t pts) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = pts;
}

void VideoTiming::ResetStatistics() {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_count_ = 0;
    gap_sum_ = 0;
    overlap_sum_ = 0;
    receive_delay_ = SeriesStats();
    decode_delay_ = SeriesStats();
}

VideoTiming::Presentation VideoTiming::OnPicture(uint64_t timestamp, const TimeMapping& mapping,
                                                 int64_t host_base_ns) {
    Presentation p;
    std::lock_guard<std::mutex> lock(mutex_);
    // A stamp out of range leaves every counter and the expected stamp untouched, and the picture
    // is not delivered.
    if (!ToTicks(timestamp, ticks_per_unit_, &p.pts))
        return p;
    if (p.pts < expected_) {
        p.overlap = true;
        // The expected stamp is the largest value while no session runs.
        const i128 behind = i128{expected_} - p.pts;
        // The distance is taken in 128 bits because expected_ may be the largest int64. It is
        // capped at one frame, so a single picture adds at most ticks_per_frame_ to the overlap
        // sum.
        overlap_sum_ += static_cast<int64_t>(behind < ticks_per_frame_ ? behind : ticks_per_frame_);
    }
    ++frame_count_;
    // After a web-session stop the expected stamp is "never": no gap to count.
    if (expected_ != std::numeric_limits<int64_t>::max())
        gap_sum_ += p.pts - expected_;
    // The next picture is expected one frame after this one, whether this picture was late, early
    // or on time.
    expected_ = p.pts + ticks_per_frame_;

    int64_t host_ticks = 0;
    // The counters are already updated here, so a picture dropped for lack of a fit still counts
    // as a frame.
    if (!MapToHostTicks(mapping, p.pts, &host_ticks) || !TicksToNs(host_ticks, &p.host_ns))
        return p;
    p.host_ns += host_base_ns;
    p.device_timestamp = devtime::Live(p.host_ns);
    p.deliver = true;
    return p;
}

void VideoTiming::AddDelays(int64_t receive_ns, int64_t host_ns, int64_t now_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    receive_delay_.Add(receive_ns - host_ns);
    decode_delay_.Add(now_ns - receive_ns);
}

QString VideoTiming::StatisticsText(const Presentation& p, int64_t receive_ns, int64_t now_ns,
                                    const QString& codec, const QString& adapter,
                                    uint64_t queue) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each arg() fills the lowest-numbered placeholder left, so the call order fixes the meaning.
    // The codec fills both %8 placeholders, and the adapter fills %16 last.
    return QStringLiteral(
               "codec_type=%8\ndecoder_adapter_type=%16\n\ntimestamp_sec=%1\n"
               "frame_host_time_sec=%2\nrecv_host_time_sec=%3\ndecode_host_time_sec=%4\n\n"
               "recv_delay_msec: min=%5, max=%6, avg=%7\n"
               "%8_decode_delay_msec: min=%9, max=%10, avg=%11\ndecoder_queue=%12\n\n"
               "valid_duration_sec=%13\ngap_duration_msec=%14, overlap_duration_msec=%15")
        .arg(Fixed(static_cast<double>(p.pts) / devtime::kTicksPerSecond))
        .arg(Fixed(NsToSeconds(p.host_ns)))
        .arg(Fixed(NsToSeconds(receive_ns)))
        .arg(Fixed(NsToSeconds(now_ns)))
        .arg(Fixed(NsToMs(receive_delay_.min)))
        .arg(Fixed(NsToMs(receive_delay_.max)))
        .arg(Fixed(receive_delay_.Average() / 1e6))
        .arg(codec)
        .arg(Fixed(NsToMs(decode_delay_.min)))
        .arg(Fixed(NsToMs(decode_delay_.max)))
        .arg(Fixed(decode_delay_.Average() / 1e6))
        .arg(queue)
        .arg(Fixed(static_cast<double>(ticks_per_frame_) / devtime::kTicksPerSecond *
                   static_cast<double>(frame_count_)))
        .arg(Fixed(static_cast<double>(gap_sum_) / kTicksPerMs))
        .arg(Fixed(static_cast<double>(overlap_sum_) / kTicksPerMs))
        .arg(adapter);
}

int64_t VideoTiming::ticksPerFrame() const {
    // Each accessor returns one field under the mutex, so readers on other threads never see a
    // torn value.
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_per_frame_;
}

int64_t VideoTiming::expected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expected_;
}

uint64_t VideoTiming::frameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_count_;
}

int64_t VideoTiming::gapSum() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gap_sum_;
}

int64_t VideoTiming::overlapSum() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return overlap_sum_;
}

// ---------------------------------------------------------------- audio

void ResizeStereoBlock(const int16_t* in, uint32_t n, int16_t* out, uint32_t m) {
    constexpr uint32_t kChannels = 2;
    // An empty input or output is left alone. The first and last stereo frames are copied
    // unchanged so that the block's ends match its neighbours.
    if (m == 0 || n == 0)
        return;
    for (uint32_t c = 0; c < kChannels; ++c) {
        out[c] = in[c];
        out[(m - 1) * kChannels + c] = in[(n - 1) * kChannels + c];
    }
    if (m < 3)
        return;
    // Interior frame i blends in[i] with a neighbour by f = i / (m − 1). Stretching 4 frames to 5
    // gives f = 0.25, 0.5 and 0.75 against in[0], in[1] and in[2], and out[4] is in[3].
    const float span = static_cast<float>(m - 1);
    const bool shrink = m < n;
    for (uint32_t i = 1; i + 1 < m; ++i) {
        const float f = static_cast<float>(i) / span;
        // Shrinking leans on the next input frame, stretching on the previous.
        const uint32_t other = shrink ? i + 1 : i - 1;
        for (uint32_t c = 0; c < kChannels; ++c) {
            const float here = in[i * kChannels + c];
            const float there = in[other * kChannels + c];
            // The float result is truncated toward zero when converted back to 16 bits.
            out[i * kChannels + c] = static_cast<int16_t>(here + (there - here) * f);
        }
    }
}

void AudioTiming::SetSampleRate(uint32_t rate, uint32_t den, uint32_t channels) {
    if (rate == 0 || den == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // At 48,000 Hz with a denominator of 1 this gives 20 ticks per sample, a reserve of 192
    // samples (4 ms) and a jump threshold of 240 samples (5 ms).
    ticks_per_unit_ = devtime::kTicksPerSecond / rate;
    ticks_per_sample_ = ticks_per_unit_ * den;
    channels_ = channels;
    reserve_ = rate / (den * 250);
    jump_threshold_ = rate / (den * 200);
    stretch_threshold_ = reserve_;
    shrink_threshold_ = reserve_;
}

void AudioTiming::SetExpected(int64_t pts) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = pts;
}

void AudioTiming::ResetStatistics() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The output position survives the reset. Zeroing it would make the next block's offset d huge
    // and force a jump.
    const int64_t position = counters_.output_position;
    counters_ = Counters();
    counters_.output_position = position;
    packet_samples_ = SeriesStats();
    receive_delay_ = SeriesStats();
    decode_delay_ = SeriesStats();
}

void AudioTiming::Resize(const uint8_t* data, uint32_t n, uint32_t m) {
    // Only called for stereo blocks, so both buffers hold two int16 values per frame: n frames in,
    // m frames out.
    work_.resize(size_t{m} * 2);
    // The decoder's buffer carries no alignment promise for 16-bit reads.
    std::vector<int16_t> in(size_t{n} * 2);
    std::memcpy(in.data(), data, in.size() * sizeof(int16_t));
    ResizeStereoBlock(in.data(), n, work_.data(), m);
}

AudioTiming::Output AudioTiming::OnBlock(uint64_t timestamp, const uint8_t* data, uint64_t bytes,
                                         const TimeMapping& mapping, int64_t host_base_ns) {
    Output o;
    std::lock_guard<std::mutex> lock(mutex_);
    if (channels_ == 0 || !data || !ToTicks(timestamp, ticks_per_unit_, &o.pts))
        return o;
    // Any trailing partial frame is ignored. For example, 1920 stereo bytes give 480 frames
    // lasting 480 × 20 = 9600 ticks (10 ms at 48 kHz).
    const uint64_t frame_bytes = uint64_t{channels_} * 2;
    const uint64_t n64 = bytes / frame_bytes;
    // A block too long to be one decoder output, or with no whole sample: drop.
    if (n64 == 0 || n64 > (1u << 20))
        return o;
    const auto n = static_cast<uint32_t>(n64);
    o.samples_in = n;
    const int64_t duration = static_cast<int64_t>(n) * ticks_per_sample_;

    // A block that starts before the expected stamp is dropped whole. The expected stamp and the
    // output position stay as they were, and overlap_ticks is the part behind the expected stamp,
    // capped at the block's length.
    if (o.pts < expected_) {
        o.overlap = true;
        o.overlap_ticks = o.pts + duration >= expected_ ? expected_ - o.pts : duration;
        // Before any session ran (expected "never") there is nothing to count.
        if (expected_ != std::numeric_limits<int64_t>::max())
            counters_.overlap_sum += o.overlap_ticks;
        return o;
    }
    // A hole before the block is recorded and forces the output position jump below, whatever the
    // size of d.
    const bool jump_block = o.pts > expected_;
    if (jump_block) {
        o.gap = true;
        o.gap_ticks = o.pts - expected_;
        counters_.gap_sum += o.gap_ticks;
    }
    expected_ = o.pts + duration;
    counters_.valid_samples += n;

    int64_t host_ticks = 0;
    if (!MapToHostTicks(mapping, o.pts, &host_ticks) || ticks_per_sample_ <= 0)
        return o;
    if (!TicksToNs(host_ticks, &o.host_ns))
        return o;
    o.host_ns += host_base_ns;
    // The target is the block's sample index on the host timeline. d is how many samples the
    // output position lags (positive) or leads (negative) it, and it is shown as the target
    // offset.
    const int64_t target = host_ticks / ticks_per_sample_;
    const int64_t d = target - counters_.output_position;
    counters_.last_offset = d;

    const int64_t r = reserve_;
    uint32_t m = n;
    // Only stereo blocks of at least 3 frames are resized. Other blocks still update the
    // thresholds but are never stretched or shrunk.
    const bool stereo = channels_ == 2 && n >= 3;
    // A gap, or a drift beyond the jump threshold, moves the output position straight to the
    // target and resets both thresholds to the reserve.
    if (jump_block || d > jump_threshold_ || -d > jump_threshold_) {
        counters_.output_position += d;
        if (d > 0)
            counters_.forward_jumps += d;
        else
            counters_.backward_jumps += d;
        stretch_threshold_ = shrink_threshold_ = r;
    } else if (d > stretch_threshold_) {
        // Hysteresis: once d passes the reserve, the threshold drops to 0, so each following block
        // keeps gaining a sample while d stays above 0. With a reserve of 192, d = 200 starts
        // stretching, and d = 50 on the next block continues it.
        stretch_threshold_ = 0;
        shrink_threshold_ = r;
        if (stereo) {
            m = n + 1;
            ++counters_.stretch_count;
        }
    } else {
        stretch_threshold_ = r;
        if (-d > shrink_threshold_) {
            shrink_threshold_ = 0;
            if (stereo) {
                m = n - 1;
                ++counters_.shrink_count;
            }
        } else {
            shrink_threshold_ = r;
        }
    }

    int64_t output_ns = 0;
    // The block is stamped at the output position before it advances, so consecutive blocks meet
    // end to end on the output timeline.
    if (!TicksToNs(counters_.output_position * ticks_per_sample_, &output_ns))
        return o;
    output_ns += host_base_ns;
    // The position advances by the frames actually delivered, so a stretch or shrink changes where
    // the next block's d is measured from.
    counters_.output_position += m;

    if (m != n) {
        Resize(data, n, m);
        // work_ is reused by the next resize, which is why the returned samples stay valid only
        // until the next call.
        o.samples = reinterpret_cast<const uint8_t*>(work_.data());
    } else {
        o.samples = data;
    }
    o.length = uint64_t{m} * frame_bytes;
    o.device_timestamp = devtime::Live(output_ns);
    o.deliver = true;
    return o;
}

void AudioTiming::AddStatistics(uint32_t samples, int64_t receive_ns, int64_t host_ns,
                                int64_t now_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    packet_samples_.Add(samples);
    receive_delay_.Add(receive_ns - host_ns);
    decode_delay_.Add(now_ns - receive_ns);
}

QString AudioTiming::StatisticsText(const Output& o, int64_t receive_ns, int64_t now_ns) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The arguments fill the placeholders in order. The backward jump sum is stored as a negative
    // number and negated here so it prints as a positive count.
    return QStringLiteral(
               "timestamp_sec=%1\npacket_host_time_sec=%2\nrecv_host_time_sec=%3\n"
               "decode_host_time_sec=%4\n\nrecv_delay_msec: min=%5, max=%6, avg=%7\n"
               "decode_delay_msec: min=%8, max=%9, avg=%10\n\nvalid_duration_sec=%11\n"
               "gap_duration_msec=%12, overlap_duration_msec=%13\n\n"
               "packet_samples: min=%14, max=%15, avg=%16\nlatency_reserve_msec=%17\n\n"
               "target_sample_offset=%18, tolerance_sample_offset=%19\n"
               "shrink_sample_count=%20, stretch_sample_count=%21\n"
               "jump_samples: forward=%22, backward=%23")
        .arg(Fixed(static_cast<double>(o.pts) / devtime::kTicksPerSecond))
        .arg(Fixed(NsToSeconds(o.host_ns)))
        .arg(Fixed(NsToSeconds(receive_ns)))
        .arg(Fixed(NsToSeconds(now_ns)))
        .arg(Fixed(NsToMs(receive_delay_.min)))
        .arg(Fixed(NsToMs(receive_delay_.max)))
        .arg(Fixed(receive_delay_.Average() / 1e6))
        .arg(Fixed(NsToMs(decode_delay_.min)))
        .arg(Fixed(NsToMs(decode_delay_.max)))
        .arg(Fixed(decode_delay_.Average() / 1e6))
        .arg(Fixed(static_cast<double>(counters_.valid_samples) *
                   static_cast<double>(ticks_per_sample_) / devtime::kTicksPerSecond))
        .arg(Fixed(static_cast<double>(counters_.gap_sum) / kTicksPerMs))
        .arg(Fixed(static_cast<double>(counters_.overlap_sum) / kTicksPerMs))
        .arg(packet_samples_.min)
        .arg(packet_samples_.max)
        .arg(QString::number(packet_samples_.Average(), 'f', 3))
        .arg(400)
        .arg(counters_.last_offset)
        .arg(reserve_)
        .arg(counters_.shrink_count)
        .arg(counters_.stretch_count)
        .arg(counters_.forward_jumps)
        .arg(-counters_.backward_jumps);
}

// Returns a copy of all counters taken under one lock, so the values are consistent with each
// other.
AudioTiming::Counters AudioTiming::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

int64_t AudioTiming::ticksPerSample() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_per_sample_;
}

int64_t AudioTiming::reserve() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reserve_;
}

int64_t AudioTiming::jumpThreshold() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jump_threshold_;
}

int64_t AudioTiming::expected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expected_;
}

}  // namespace sessions

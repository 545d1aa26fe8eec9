#pragma once
// One media session of a stream, opened by the camera's session-start record.
// Besides its identifier it keeps an arrival-timing window: how the stream's
// timestamps have lined up with local arrival times, averaged over the last
// 1024 frame heads. From it the receiver reads which media time is "due" at
// a local time, to decide when waiting for a frame is no longer worth it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "webcam/transport/sequence_number.h"

namespace mvtp {

class MediaSession {
public:
    static constexpr size_t kWindowSamples = 1024;

    MediaSession(uint64_t first_packet, uint32_t session_id, uint32_t timescale);

    uint64_t firstPacket() const { return first_packet_; }
    uint32_t sessionId() const { return session_id_; }
    uint32_t timescale() const { return timescale_; }
    NumberSpace& timestamps() { return timestamps_; }

    // A frame head with `timestamp` arrived at local time `arrival_ns`.
    void AddSample(int64_t arrival_ns, uint64_t timestamp);

    // The media time (in 1/timescale s) that corresponds to local time
    // `local_ns`; the largest value when no sample was taken yet.
    uint64_t MediaTimeAt(int64_t local_ns) const;

    size_t sampleCount() const { return count_; }

private:
    struct Sample {
        int64_t timestamp_offset_ms = 0;
        int64_t arrival_offset_ms = 0;
    };

    uint64_t first_packet_ = 0;
    uint32_t session_id_ = 0;
    uint32_t timescale_ = 1;
    NumberSpace timestamps_;

    int64_t first_arrival_ns_ = 0;
    uint64_t first_timestamp_ = 0;
    std::vector<Sample> samples_;  // ring of kWindowSamples once the first sample came
    size_t oldest_ = 0;
    size_t count_ = 0;
    int64_t sum_timestamp_offsets_ms_ = 0;
    int64_t sum_arrival_offsets_ms_ = 0;
};

}  // namespace mvtp

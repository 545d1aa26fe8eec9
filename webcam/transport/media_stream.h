#pragma once
// One direction of media (video or audio) inside the receiver: its media
// sessions, the frames being reassembled from their head and tail records,
// tails that came before their head, the camera's frame marks, and the step
// that hands finished frames on in frame-number order.
//
// Owned by the receive thread; nothing here is shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_io.h"
#include "webcam/transport/media_session.h"
#include "webcam/transport/mvtp_wire.h"
#include "webcam/transport/sequence_number.h"

namespace mvtp {

// A frame being reassembled.
struct FrameInfo {
    uint64_t frame_number = 0;
    uint64_t packet_number = 0;  // of its head record
    uint64_t timestamp = 0;      // in 1/timescale s
    uint64_t next_fragment = 0;  // next fragment number expected
    uint64_t bytes = 0;          // bytes copied so far (never above the frame size)
    bool recovered = false;      // part of it arrived in a resent packet
    bool key = false;
    std::shared_ptr<std::vector<uint8_t>> buffer;  // the frame's full size

    bool complete() const { return bytes >= buffer->size(); }
};

// A finished frame paired with the session it belongs to.
struct FinishedFrame {
    uint32_t session_id = 0;
    uint64_t frame_number = 0;
    uint64_t timestamp = 0;
    bool key = false;
    std::shared_ptr<std::vector<uint8_t>> buffer;
};

class MediaStream {
public:
    // Bounds kept by Trim (and by the constructor's reservations).
    static constexpr size_t kMaxFramesInAssembly = 32;
    static constexpr size_t kMaxHeldFragments = 256;
    static constexpr size_t kMaxFrameMarks = 512;
    static constexpr size_t kMaxSessions = 16;
    // A frame head announcing more than this is refused: the size comes from
    // the network and the buffer is allocated up front. A 2160p key frame at
    // the camera's highest rate is well under 2 MiB.
    static constexpr uint64_t kMaxFrameBytes = 8u << 20;
    // All frames in assembly together; room for the 32 frames of the bound
    // at well above the camera's rates. A new head beyond it pushes the
    // oldest frames out, so a hostile peer cannot make the receiver hoard.
    static constexpr uint64_t kMaxAssemblyBytes = 64u << 20;
    // Fragment numbers remembered for duplicate detection (a bitmap ring).
    static constexpr uint64_t kSeenFragments = 4096;

    MediaStream(std::string log_name, uint32_t timescale);

    uint32_t timescale() const { return timescale_; }
    void setTimescale(uint32_t timescale) { timescale_ = timescale; }

    // Session-start record; a repeated one (same first packet) changes nothing.
    void AddSession(uint64_t first_packet, uint32_t session_id);
    // The session with the greatest first packet number not above `packet_number`.
    MediaSession* FindSession(uint64_t packet_number);
    size_t sessionCount() const { return sessions_.size(); }

    // Frame head / tail payloads. `size_bytes` is the width of the frame-size
    // field (1..4). Return the bytes of frame data they contributed (0 when
    // the record was ignored).
    size_t OnHead(const uint8_t* payload, size_t length, const FieldWidths& widths,
                  unsigned size_bytes, uint64_t packet_number, bool recovered, bool key,
                  int64_t now_ns);
    size_t OnTail(const uint8_t* payload, size_t length, const FieldWidths& widths, bool recovered);

    // A camera frame mark (bit 0: key frame) for `frame_number` (already widened).
    void ApplyMark(uint64_t frame_number, uint16_t value);
    NumberSpace& frameNumbers() { return frame_numbers_; }

    // Hands on finished frames and gives up on late ones. A frame waits until
    // its timestamp is older than the media time due `latency_ms` ago
    // (`key_latency_ms` for frames the camera marked key).
    void RunOutput(int64_t now_ns, uint32_t latency_ms, uint32_t key_latency_ms);

    bool hasOutput() const { return !output_.empty(); }
    // Moves the finished frames, paired with their session, to `out`; a frame
    // below every session start is dropped.
    void TakeFinished(std::vector<FinishedFrame>* out);

    // Drops the oldest frames in assembly and held fragments beyond the bounds.
    void Trim();

    uint32_t framesLost() const { return frames_lost_; }
    uint32_t framesRecovered() const { return frames_recovered_; }
    uint64_t nextFrameToOutput() const { return next_output_; }
    size_t framesInAssembly() const { return assembly_.size(); }
    size_t heldFragments() const { return held_.size(); }

private:
    struct Held {
        uint64_t number = 0;
        uint32_t slot = 0;
        uint32_t length = 0;
        bool recovered = false;
    };

    // True when `number` was seen before; remembers it otherwise.
    bool SeenBefore(uint64_t number);
    void Append(FrameInfo* frame, const uint8_t* data, size_t length);
    void PullHeld(FrameInfo* frame);
    std::vector<FrameInfo>::iterator FindFrame(uint64_t frame_number);
    void Hold(uint64_t number, const uint8_t* data, size_t length, bool recovered);
    void ReleaseHeld(size_t index);
    const uint16_t* FindMark(uint64_t frame_number) const;

    std::string log_name_;
    uint32_t timescale_ = 0;
    NumberSpace frame_numbers_;
    NumberSpace fragment_numbers_;
    uint64_t next_output_ = 0;
    uint32_t frames_lost_ = 0;
    uint32_t frames_recovered_ = 0;

    std::vector<MediaSession> sessions_;             // by first packet number
    std::vector<FrameInfo> assembly_;                // by frame number
    std::vector<Held> held_;                         // by fragment number
    std::vector<std::unique_ptr<uint8_t[]>> slots_;  // held fragment bytes, reused
    std::vector<uint32_t> free_slots_;
    std::vector<std::pair<uint64_t, uint16_t>> marks_;  // by frame number
    std::vector<FrameInfo> output_;

    bool seen_started_ = false;
    uint64_t seen_end_ = 0;  // one past the highest fragment number seen
    std::vector<uint64_t> seen_bits_;
};

}  // namespace mvtp

/*
 * Rebuilds media frames from numbered fragments and releases them in frame order. A head opens a
 * frame in assembly_, sorted by frame number, with a buffer of its declared size; a tail extends
 * the frame that expects its fragment number next, or waits in held_ in a recycled slot until
 * PullHeld can join it without a gap. SeenBefore drops repeated fragments, marks set key flags
 * before or after a head, and sessions, which must be added before their packets since heads
 * without one are rejected, supply timestamps and timing. RunOutput moves frames to output_,
 * TakeFinished hands them over, and Trim bounds memory.
 */
#include "webcam/transport/media_stream.h"

#include <algorithm>
#include <cstring>

#include "webcam/base/library_log.h"

namespace mvtp {

using transport::kLogError;
using transport::LibraryLog;
using transport::TraceStream;

MediaStream::MediaStream(std::string log_name, uint32_t timescale)
    : log_name_(std::move(log_name)), timescale_(timescale), seen_bits_(kSeenFragments / 64, 0) {
    // AddSession inserts before erasing the oldest, so the vector briefly holds kMaxSessions + 1
    // entries; marks_ below is reserved the same way for ApplyMark.
    sessions_.reserve(kMaxSessions + 1);
    // Room for one receive burst beyond the bounds Trim keeps, so steady
    // traffic never grows these on the receive path.
    assembly_.reserve(kMaxFramesInAssembly + 64);
    held_.reserve(kMaxHeldFragments + 64);
    slots_.reserve(kMaxHeldFragments + 64);
    free_slots_.reserve(kMaxHeldFragments + 64);
    marks_.reserve(kMaxFrameMarks + 1);
    output_.reserve(kMaxFramesInAssembly + 64);
}

// Sessions stay sorted by first packet number; a second start record for a first packet already
// known is ignored, even with a different session id.
void MediaStream::AddSession(uint64_t first_packet, uint32_t session_id) {
    const auto it = std::lower_bound(
        sessions_.begin(), sessions_.end(), first_packet,
        [](const MediaSession& s, uint64_t first) { return s.firstPacket() < first; });
    if (it != sessions_.end() && it->firstPacket() == first_packet)
        return;
    // The erased oldest is the smallest first packet, which is the session just inserted when it
    // starts before all others.
    sessions_.insert(it, MediaSession(first_packet, session_id, timescale_));
    // A camera that keeps opening sessions must not grow this without end;
    // the oldest session's frames are long gone.
    if (sessions_.size() > kMaxSessions)
        sessions_.erase(sessions_.begin());
}

// Returns the session with the largest first packet not above packet_number: with sessions
// starting at 10 and 50, packet 49 maps to 10, packet 50 to 50, and packet 5 to none.
MediaSession* MediaStream::FindSession(uint64_t packet_number) {
    const auto it = std::upper_bound(
        sessions_.begin(), sessions_.end(), packet_number,
        [](uint64_t packet, const MediaSession& s) { return packet < s.firstPacket(); });
    if (it == sessions_.begin())
        return nullptr;
    return &*(it - 1);
}

// Test-and-set on a ring of kSeenFragments bits covering seen_end_ - kSeenFragments up to
// seen_end_ - 1, where seen_end_ is one past the highest number met; returns whether the number
// was already marked.
bool MediaStream::SeenBefore(uint64_t number) {
    // The top number has no representable successor; only a broken stream sends it.
    if (number == ~uint64_t{0})
        return true;
    // The first number anchors the window, so it is reported unseen.
    if (!seen_started_) {
        seen_started_ = true;
        seen_end_ = number;
    }
    if (number >= seen_end_) {
        // Slide forward, forgetting what falls out of the ring.
        const uint64_t ahead = number - seen_end_;
        // A jump of a whole window or more leaves no remembered bit that still applies.
        if (ahead >= kSeenFragments) {
            std::fill(seen_bits_.begin(), seen_bits_.end(), 0);
        } else {
            // Clears positions seen_end_ through number, which still hold bits of numbers a window
            // earlier: with seen_end_ 100 and number 103, positions of 100 to 103 are cleared and
            // seen_end_ becomes 104.
            for (uint64_t k = 0; k <= ahead; ++k) {
                const uint64_t n = seen_end_ + k;
                seen_bits_[(n % kSeenFragments) / 64] &= ~(uint64_t{1} << (n % 64));
            }
        }
        seen_end_ = number + 1;
    } else if (seen_end_ - number > kSeenFragments) {
        // Older than anything remembered: whatever it belonged to is finished.
        return true;
    }
    uint64_t& word = seen_bits_[(number % kSeenFragments) / 64];
    const uint64_t bit = uint64_t{1} << (number % 64);
    const bool seen = (word & bit) != 0;
    word |= bit;
    return seen;
}

// The pointer points into marks_ and stays valid only until ApplyMark next changes the vector.
const uint16_t* MediaStream::FindMark(uint64_t frame_number) const {
    const auto it = std::lower_bound(
        marks_.begin(), marks_.end(), frame_number,
        [](const std::pair<uint64_t, uint16_t>& m, uint64_t n) { return m.first < n; });
    if (it == marks_.end() || it->first != frame_number)
        return nullptr;
    return &it->second;
}

std::vector<FrameInfo>::iterator MediaStream::FindFrame(uint64_t frame_number) {
    const auto it =
        std::lower_bound(assembly_.begin(), assembly_.end(), frame_number,
                         [](const FrameInfo& f, uint64_t n) { return f.frame_number < n; });
    if (it != assembly_.end() && it->frame_number == frame_number)
        return it;
    return assembly_.end();
}

// Copies only what still fits in the buffer of the frame's declared size; bytes beyond it are
// dropped, so bytes never passes the buffer size.
void MediaStream::Append(FrameInfo* frame, const uint8_t* data, size_t length) {
    const size_t size = frame->buffer->size();
    const size_t room = size - static_cast<size_t>(frame->bytes);
    const size_t n = std::min(room, length);
    if (n != 0)
        std::memcpy(frame->buffer->data() + frame->bytes, data, n);
    frame->bytes += n;
}

// Drains held fragments while they continue the frame without a gap, stopping at the first missing
// number or once the frame is complete; each used slot goes back to the free list.
void MediaStream::PullHeld(FrameInfo* frame) {
    while (!frame->complete()) {
        const auto it = std::lower_bound(held_.begin(), held_.end(), frame->next_fragment,
                                         [](const Held& h, uint64_t n) { return h.number < n; });
        if (it == held_.end() || it->number != frame->next_fragment)
            return;
        if (it->recovered)
            frame->recovered = true;
        if (transport::TraceEnabled()) {
            TraceStream() << log_name_ << ":: recover fragment:" << it->number << '\n';
        }
        Append(frame, slots_[it->slot].get(), it->length);
        ++frame->next_fragment;
        // ReleaseHeld erases the entry, so this is the last use of it in the pass.
        ReleaseHeld(static_cast<size_t>(it - held_.begin()));
    }
}

// Keeps an out-of-order fragment in held_, sorted by number, with its bytes in a slot of
// kMaxIncomingDatagram bytes; slots are allocated only when the free list is empty and are then
// recycled, never freed.
void MediaStream::Hold(uint64_t number, const uint8_t* data, size_t length, bool recovered) {
    length = std::min(length, kMaxIncomingDatagram);
    const auto it = std::lower_bound(held_.begin(), held_.end(), number,
                                     [](const Held& h, uint64_t n) { return h.number < n; });
    uint32_t slot = 0;
    if (it != held_.end() && it->number == number) {
        slot = it->slot;  // forgotten as seen, now sent again: keep the newer copy
    } else {
        // Growing slots_ and free_slots_ leaves the iterator into held_ valid for the insert
        // below.
        if (free_slots_.empty()) {
            slots_.push_back(std::make_unique<uint8_t[]>(kMaxIncomingDatagram));
            free_slots_.push_back(static_cast<uint32_t>(slots_.size() - 1));
        }
        slot = free_slots_.back();
        free_slots_.pop_back();
    }
    if (length != 0)
        std::memcpy(slots_[slot].get(), data, length);
    Held held;
    held.number = number;
    held.slot = slot;
    held.length = static_cast<uint32_t>(length);
    held.recovered = recovered;
    if (it != held_.end() && it->number == number) {
        *it = held;
    } else {
        held_.insert(it, held);
    }
}

void MediaStream::ReleaseHeld(size_t index) {
    free_slots_.push_back(held_[index].slot);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Returns how many data bytes followed the head's fields, or 0 when the head is rejected.
size_t MediaStream::OnHead(const uint8_t* payload, size_t length, const FieldWidths& widths,
                           unsigned size_bytes, uint64_t packet_number, bool recovered, bool key,
                           int64_t now_ns) {
    // All four fixed-width fields must fit before any is read.
    if (length < widths.frame + widths.timestamp + size_bytes + widths.fragment)
        return 0;
    MediaSession* session = FindSession(packet_number);
    if (session == nullptr) {
        LibraryLog(kLogError, "%s: CollectFrameHead: Invalid session", log_name_.c_str());
        return 0;
    }
    platform::ByteReader reader(payload, length);
    uint64_t wire_frame = 0;
    uint64_t wire_timestamp = 0;
    uint64_t frame_size = 0;
    uint64_t wire_fragment = 0;
    ReadNumber(reader, widths.frame, &wire_frame);
    ReadNumber(reader, widths.timestamp, &wire_timestamp);
    ReadNumber(reader, size_bytes, &frame_size);
    ReadNumber(reader, widths.fragment, &wire_fragment);
    // Each field goes through its NumberSpace with its wire width; timestamps use the session's
    // own space.
    const uint64_t frame_number = frame_numbers_.Extend(wire_frame, widths.frame);
    const uint64_t timestamp = session->timestamps().Extend(wire_timestamp, widths.timestamp);
    const uint64_t fragment = fragment_numbers_.Extend(wire_fragment, widths.fragment);

    // A repeated head is dropped before any frame state changes.
    if (SeenBefore(fragment))
        return 0;
    if (FindFrame(frame_number) != assembly_.end()) {
        LibraryLog(kLogError, "%s: CollectFrameHead: Frame already exists", log_name_.c_str());
        return 0;
    }
    if (frame_size > kMaxFrameBytes) {
        LibraryLog(kLogError, "%s: CollectFrameHead: Frame too large %llu", log_name_.c_str(),
                   static_cast<unsigned long long>(frame_size));
        return 0;
    }
    // Evicts the lowest-numbered frames until the buffers, this one's included, fit in
    // kMaxAssemblyBytes, or until assembly is empty.
    uint64_t held_bytes = frame_size;
    for (const FrameInfo& f : assembly_)
        held_bytes += f.buffer->size();
    while (held_bytes > kMaxAssemblyBytes && !assembly_.empty()) {
        held_bytes -= assembly_.front().buffer->size();
        assembly_.erase(assembly_.begin());
    }
    // Every accepted head feeds the session's timing window, which RunOutput reads to decide when
    // a frame is due.
    session->AddSample(now_ns, timestamp);

    const uint8_t* data = reader.current();
    const size_t data_length = reader.remaining();
    FrameInfo frame;
    frame.frame_number = frame_number;
    frame.packet_number = packet_number;
    frame.timestamp = timestamp;
    // The head carries the frame's first fragment, so the tail expected next is fragment + 1.
    frame.next_fragment = fragment + 1;
    frame.recovered = recovered;
    frame.key = key;
    frame.buffer = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(frame_size));
    Append(&frame, data, data_length);
    // A mark that arrived before the head overrides the packet's key flag; bit 0 means key.
    if (const uint16_t* mark = FindMark(frame_number))
        frame.key = (*mark & 1) != 0;
    // Taken before PullHeld: only a frame the head alone fills can skip assembly; one completed
    // from held fragments is inserted and leaves at the next RunOutput.
    const bool filled_by_head = frame.complete();
    PullHeld(&frame);

    if (filled_by_head && frame_number == next_output_) {
        // The same bookkeeping as a frame that waited in assembly.
        if (frame.recovered)
            ++frames_recovered_;
        output_.push_back(std::move(frame));
        ++next_output_;
    } else {
        const auto it =
            std::lower_bound(assembly_.begin(), assembly_.end(), frame_number,
                             [](const FrameInfo& f, uint64_t n) { return f.frame_number < n; });
        assembly_.insert(it, std::move(frame));
    }
    // Returned even when the buffer had room for less of it.
    return data_length;
}

// Appends a tail to the first frame in assembly that expects exactly this fragment next; otherwise
// holds it until its head or predecessor arrives.
size_t MediaStream::OnTail(const uint8_t* payload, size_t length, const FieldWidths& widths,
                           bool recovered) {
    if (length < widths.fragment) {
        const std::string line = log_name_ + ": Invalid Tail size";
        transport::ApplicationLogBridge(kLogError, line.data(), line.size());
        return 0;
    }
    platform::ByteReader reader(payload, length);
    uint64_t wire_fragment = 0;
    ReadNumber(reader, widths.fragment, &wire_fragment);
    const uint64_t fragment = fragment_numbers_.Extend(wire_fragment, widths.fragment);
    if (SeenBefore(fragment))
        return 0;

    const uint8_t* data = reader.current();
    const size_t data_length = reader.remaining();
    for (FrameInfo& frame : assembly_) {
        if (frame.next_fragment != fragment)
            continue;
        // A frame already full takes no more data; the tail is neither appended nor held, and 0 is
        // returned.
        if (frame.complete())
            return 0;
        ++frame.next_fragment;
        Append(&frame, data, data_length);
        if (recovered)
            frame.recovered = true;
        PullHeld(&frame);
        return data_length;
    }
    Hold(fragment, data, data_length, recovered);
    return data_length;
}

// Records a frame's mark for heads still to come and applies it to a frame already in assembly;
// bit 0 means key.
void MediaStream::ApplyMark(uint64_t frame_number, uint16_t value) {
    const auto it = std::lower_bound(
        marks_.begin(), marks_.end(), frame_number,
        [](const std::pair<uint64_t, uint16_t>& m, uint64_t n) { return m.first < n; });
    if (it != marks_.end() && it->first == frame_number) {
        it->second = value;
    } else {
        marks_.insert(it, {frame_number, value});
        // Only kMaxFrameMarks are kept, dropping the lowest frame number.
        if (marks_.size() > kMaxFrameMarks)
            marks_.erase(marks_.begin());
    }
    const auto frame = FindFrame(frame_number);
    if (frame != assembly_.end())
        frame->key = (value & 1) != 0;
}

// Walks assembly in frame-number order and moves frames to output_ while next_output_ can advance;
// a frame is waited for until its timestamp is due, that is, until the session's media time at now
// minus the latency (the key latency for marked keys) has reached it.
void MediaStream::RunOutput(int64_t now_ns, uint32_t latency_ms, uint32_t key_latency_ms) {
    size_t i = 0;
    size_t kept = 0;  // frames before `i` that stay in assembly are compacted to the front
    for (; i < assembly_.size(); ++i) {
        FrameInfo& frame = assembly_[i];
        MediaSession* session = FindSession(frame.packet_number);
        // Frames whose session was dropped stay in assembly and are not output.
        if (session == nullptr) {
            if (kept != i)
                assembly_[kept] = std::move(frame);
            ++kept;
            continue;
        }
        uint32_t latency = latency_ms;
        if (const uint16_t* mark = FindMark(frame.frame_number); mark != nullptr && (*mark & 1)) {
            frame.key = true;
            latency = key_latency_ms;
        }
        // For a session with no samples, MediaTimeAt returns the largest value, so its frames are
        // not waited for.
        const uint64_t due = session->MediaTimeAt(now_ns - int64_t{latency} * 1000000);
        if (!frame.complete()) {
            if (frame.frame_number >= next_output_) {
                if (frame.timestamp >= due)
                    break;
                // The last frame in assembly, if unfinished, is always waited for, whatever its
                // time.
                if (i + 1 == assembly_.size())
                    break;
                if (transport::TraceEnabled()) {
                    TraceStream() << log_name_
                                  << ":: Partial output frame_id: " << frame.frame_number << '\n';
                }
                // Every frame number passed over is a lost frame, not only this one.
                frames_lost_ += static_cast<uint32_t>(frame.frame_number - next_output_ + 1);
                // With next_output_ 5, passing over unfinished frame 8 counts 5 through 8, four
                // lost, and output resumes at 9; the frame itself is dropped by the compaction.
                next_output_ = frame.frame_number + 1;
            }
            // An unfinished frame below the output point is stale: drop it
            // without moving the output point back.
            continue;
        }
        if (frame.frame_number == next_output_) {
            if (frame.recovered)
                ++frames_recovered_;
            output_.push_back(std::move(frame));
            ++next_output_;
        } else if (frame.frame_number > next_output_) {
            if (frame.timestamp >= due)
                break;
            frames_lost_ += static_cast<uint32_t>(frame.frame_number - next_output_);
            output_.push_back(std::move(frame));
            next_output_ = frame.frame_number + 1;
        }
        // below the output point: discarded
    }
    // Keep the frames the step did not reach.
    if (kept != i) {
        // Frames from i on were not reached because of a break and move down behind the kept ones;
        // output and dropped frames in between are overwritten or cut off.
        std::move(assembly_.begin() + static_cast<std::ptrdiff_t>(i), assembly_.end(),
                  assembly_.begin() + static_cast<std::ptrdiff_t>(kept));
        assembly_.resize(kept + (assembly_.size() - i));
    }
}

// Moves buffers out with the session identifier looked up now; a frame whose session has since
// been dropped is discarded along with the rest of output_.
void MediaStream::TakeFinished(std::vector<FinishedFrame>* out) {
    for (FrameInfo& frame : output_) {
        const MediaSession* session = FindSession(frame.packet_number);
        if (session == nullptr)
            continue;
        FinishedFrame finished;
        finished.session_id = session->sessionId();
        finished.frame_number = frame.frame_number;
        finished.timestamp = frame.timestamp;
        finished.key = frame.key;
        finished.buffer = std::move(frame.buffer);
        out->push_back(std::move(finished));
    }
    output_.clear();
}

// Bounds both queues by dropping their lowest numbers; dropped held fragments return their slots
// to the free list.
void MediaStream::Trim() {
    if (assembly_.size() > kMaxFramesInAssembly) {
        assembly_.erase(assembly_.begin(),
                        assembly_.begin() +
                            static_cast<std::ptrdiff_t>(assembly_.size() - kMaxFramesInAssembly));
    }
    if (held_.size() > kMaxHeldFragments) {
        const size_t drop = held_.size() - kMaxHeldFragments;
        for (size_t k = 0; k < drop; ++k)
            free_slots_.push_back(held_[k].slot);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

}  // namespace mvtp

#pragma once
// What the receiver remembers about packet numbers: which arrived, which it
// asked the camera for again (requested), which wait for a Confirm, and when
// each was first seen or first requested. Numbers are forgotten in ascending
// order once they are old; a number below the oldest one still remembered is
// not tracked again, so a very late duplicate cannot make the receiver ask
// for a stretch it has already given up on.
//
// A ring of per-number slots, so the receive path allocates nothing once the
// ring has grown to the traffic's span. The span is capped; a jump past the
// cap forgets the oldest numbers as if they had aged out.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvtp {

class PacketWindow {
public:
    // Widest stretch of numbers kept at once (about 50 s of 2160p traffic).
    static constexpr uint64_t kMaxSpan = uint64_t{1} << 16;

    PacketWindow();

    struct Arrival {
        bool tracked = false;        // false: below the remembered range, nothing recorded
        bool first = false;          // first arrival of this number
        bool was_requested = false;  // it had been asked for in a Resend
    };
    // Records an arrival: received, waiting for a Confirm, first-seen time.
    Arrival OnArrival(uint64_t number, int64_t now_ns);

    bool IsReceived(uint64_t number) const;
    bool IsRequested(uint64_t number) const;
    bool HasReceived() const { return received_count_ > 0; }

    // A media session starts at `first`: numbers from there on are expected,
    // so those missing below the lowest received one count as gaps too.
    // Without this a lost first packet of a session is never asked for.
    void ExpectFrom(uint64_t first);

    // Up to `max` numbers, ascending, strictly between the lowest and the
    // highest received number (or from the latest session's first packet,
    // when that is lower) that are neither received nor requested.
    size_t CollectMissing(uint64_t* out, size_t max);
    // `number` came from CollectMissing: it joins the requested set and gets a
    // time unless it has one.
    void MarkRequested(uint64_t number, int64_t now_ns);
    // The camera says it sent `number` again: unless it arrived, it may be
    // asked for once more.
    void Unrequest(uint64_t number);

    size_t ToConfirmCount() const { return to_confirm_count_; }
    // Lowest number waiting for a Confirm; false when none waits.
    bool FirstToConfirm(uint64_t* number);
    bool IsToConfirm(uint64_t number) const;
    void ClearToConfirm(uint64_t number);

    // Forgets, in ascending order up to the first younger one, the numbers
    // first seen or requested before `cutoff_ns`. Returns how many of them
    // never arrived.
    uint64_t ForgetOlderThan(int64_t cutoff_ns);
    // Numbers forgotten without arriving because a jump pushed them out;
    // reading resets it.
    uint64_t TakeEvictedMissing();

private:
    enum : uint8_t { kReceived = 1, kRequested = 2, kToConfirm = 4, kTimed = 8 };

    size_t Slot(uint64_t number) const { return static_cast<size_t>(number & mask_); }
    bool Contains(uint64_t number) const { return number >= base_ && number < end_; }
    bool Admit(uint64_t number);
    void Reserve(uint64_t span);
    // Forgets one number at the base; returns true when it never arrived.
    bool EvictBase();
    void AfterEviction();

    std::vector<uint8_t> flags_;
    std::vector<int64_t> times_;
    uint64_t mask_ = 0;
    bool started_ = false;
    uint64_t floor_ = 0;  // numbers below it were forgotten and stay untracked
    uint64_t base_ = 0;   // remembered range [base_, end_)
    uint64_t end_ = 0;
    size_t received_count_ = 0;
    size_t to_confirm_count_ = 0;
    uint64_t lowest_received_ = 0;
    uint64_t highest_received_ = 0;
    // Every number in [max(base_, scan start), gap_cursor_) is received or
    // requested; the Resend scan starts there.
    uint64_t gap_cursor_ = 0;
    // No number in [base_, confirm_cursor_) waits for a Confirm.
    uint64_t confirm_cursor_ = 0;
    uint64_t evicted_missing_ = 0;
    bool expecting_ = false;
    uint64_t expect_from_ = 0;
};

}  // namespace mvtp

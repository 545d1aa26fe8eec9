/*
 * Keeps per-number flags and first-seen times in two parallel rings indexed by number & mask_,
 * covering the range [base_, end_). OnArrival and ExpectFrom go through Admit, which starts the
 * range, grows it downward, refuses numbers below floor_, or extends it upward, forgetting the
 * oldest numbers when a jump would pass kMaxSpan. Forgetting, by a jump or by ForgetOlderThan,
 * goes through EvictBase, which keeps the received and to-confirm counts in step with the flags,
 * then AfterEviction, which raises floor_ and pulls the cursors back into range. The gap and
 * confirm cursors let CollectMissing and FirstToConfirm skip prefixes with nothing to report;
 * OnArrival, Unrequest and ExpectFrom lower a cursor when they make an earlier number interesting
 * again.
 */
#include "webcam/transport/packet_window.h"

#include <algorithm>

namespace mvtp {
namespace {
// A power of two, so Slot can mask instead of dividing; Reserve keeps the capacity a power of two
// by doubling.
constexpr uint64_t kInitialCapacity = 1024;
}

PacketWindow::PacketWindow()
    : flags_(kInitialCapacity, 0), times_(kInitialCapacity, 0), mask_(kInitialCapacity - 1) {}

// Slots depend on the mask, so every remembered number is moved. Example: capacity 1024 and span
// 1500 give 2048; number 1030 moves from slot 6 to slot 1030.
void PacketWindow::Reserve(uint64_t span) {
    const uint64_t capacity = mask_ + 1;
    if (span <= capacity)
        return;
    uint64_t grown = capacity;
    while (grown < span)
        grown *= 2;
    std::vector<uint8_t> flags(grown, 0);
    std::vector<int64_t> times(grown, 0);
    const uint64_t grown_mask = grown - 1;
    for (uint64_t n = base_; n < end_; ++n) {
        flags[n & grown_mask] = flags_[Slot(n)];
        times[n & grown_mask] = times_[Slot(n)];
    }
    flags_.swap(flags);
    times_.swap(times);
    mask_ = grown_mask;
}

bool PacketWindow::EvictBase() {
    const size_t slot = Slot(base_);
    const uint8_t f = flags_[slot];
    // Arrival sets kReceived with kTimed, so timed but not received means requested and never
    // arrived; numbers never seen nor asked for are not counted as lost.
    const bool missing = (f & kTimed) && !(f & kReceived);
    if (f & kReceived)
        --received_count_;
    if (f & kToConfirm)
        --to_confirm_count_;
    flags_[slot] = 0;
    times_[slot] = 0;
    ++base_;
    return missing;
}

// floor_ keeps forgotten numbers from being admitted again. When the lowest received number was
// forgotten, the next received one is found by a scan.
void PacketWindow::AfterEviction() {
    floor_ = base_;
    // A jump far past end_ can set base_ above end_ in Admit; the range then restarts empty at
    // base_.
    if (end_ < base_)
        end_ = base_;
    gap_cursor_ = std::max(gap_cursor_, base_);
    confirm_cursor_ = std::max(confirm_cursor_, base_);
    if (received_count_ > 0 && lowest_received_ < base_) {
        uint64_t n = base_;
        while (n < end_ && !(flags_[Slot(n)] & kReceived))
            ++n;
        lowest_received_ = n;
    }
}

bool PacketWindow::Admit(uint64_t number) {
    if (number == ~uint64_t{0})
        return false;  // its end would not be representable
    if (!started_) {
        // floor_ stays 0: until something is forgotten, an earlier number may
        // still grow the range downward.
        started_ = true;
        base_ = number;
        end_ = number + 1;
        gap_cursor_ = confirm_cursor_ = number;
        return true;
    }
    // After any eviction floor_ equals base_, so the downward growth below only happens before
    // anything has been forgotten.
    if (number < floor_)
        return false;
    if (number < base_) {
        // Late, but nothing below the range has been forgotten yet: grow down.
        if (end_ - number > kMaxSpan)
            return false;
        Reserve(end_ - number);
        base_ = number;
        return true;
    }
    if (number < end_)
        return true;
    // Example: base_ 100 and number 65636 are 65536 apart, so limit is 101 and number 100 is
    // forgotten, leaving exactly kMaxSpan numbers.
    if (number - base_ >= kMaxSpan) {
        const uint64_t limit = number - kMaxSpan + 1;
        // Numbers from end_ to limit were never recorded, so base_ jumps over them without
        // EvictBase.
        while (base_ < limit && base_ < end_) {
            if (EvictBase())
                ++evicted_missing_;
        }
        base_ = std::max(base_, limit);
        AfterEviction();
    }
    Reserve(number - base_ + 1);
    end_ = number + 1;
    return true;
}

PacketWindow::Arrival PacketWindow::OnArrival(uint64_t number, int64_t now_ns) {
    Arrival arrival;
    if (!Admit(number))
        return arrival;
    arrival.tracked = true;
    uint8_t& f = flags_[Slot(number)];
    arrival.first = !(f & kReceived);
    arrival.was_requested = (f & kRequested) != 0;
    if (arrival.first) {
        f |= kReceived;
        if (received_count_ == 0 || number < lowest_received_) {
            // Numbers between it and the old lowest become gaps worth a look.
            gap_cursor_ = std::min(gap_cursor_, number + 1);
            // highest_received_ may still hold a number forgotten earlier, so it restarts here.
            if (received_count_ == 0)
                highest_received_ = number;
            lowest_received_ = number;
        }
        highest_received_ = std::max(highest_received_, number);
        ++received_count_;
    }
    // A duplicate arriving after its Confirm was cleared waits for a Confirm again.
    if (!(f & kToConfirm)) {
        f |= kToConfirm;
        ++to_confirm_count_;
        confirm_cursor_ = std::min(confirm_cursor_, number);
    }
    // Only the first sighting or request sets the time, so a number ages from whichever came
    // first.
    if (!(f & kTimed)) {
        f |= kTimed;
        times_[Slot(number)] = now_ns;
    }
    return arrival;
}

bool PacketWindow::IsReceived(uint64_t number) const {
    return Contains(number) && (flags_[Slot(number)] & kReceived);
}

bool PacketWindow::IsRequested(uint64_t number) const {
    return Contains(number) && (flags_[Slot(number)] & kRequested);
}

void PacketWindow::ExpectFrom(uint64_t first) {
    // Ahead of everything seen, nothing needs admitting: the scan stops at
    // the highest received number anyway.
    if ((!started_ || first < end_) && !Admit(first))
        return;
    expect_from_ = first;
    expecting_ = true;
    gap_cursor_ = std::min(gap_cursor_, first);
}

size_t PacketWindow::CollectMissing(uint64_t* out, size_t max) {
    if (received_count_ == 0)
        return 0;
    // A session start already forgotten no longer widens the scan.
    if (expecting_ && expect_from_ < base_)
        expecting_ = false;
    // Example: lowest received 10 and session from 5 make the scan start at 5, so 5 to 9 can be
    // requested; with the session at 12 it starts at 11.
    const uint64_t lower =
        expecting_ ? std::min(lowest_received_ + 1, expect_from_) : lowest_received_ + 1;
    uint64_t n = std::max({gap_cursor_, lower, base_});
    size_t count = 0;
    // The cursor moves only across the leading run of received or requested numbers, so the first
    // gap found stays ahead of it for the next call.
    for (; n < highest_received_ && count < max; ++n) {
        if (!(flags_[Slot(n)] & (kReceived | kRequested))) {
            out[count++] = n;
        } else if (count == 0) {
            gap_cursor_ = n + 1;
        }
    }
    return count;
}

void PacketWindow::MarkRequested(uint64_t number, int64_t now_ns) {
    if (!Contains(number))
        return;
    uint8_t& f = flags_[Slot(number)];
    f |= kRequested;
    if (!(f & kTimed)) {
        f |= kTimed;
        times_[Slot(number)] = now_ns;
    }
}

void PacketWindow::Unrequest(uint64_t number) {
    if (!Contains(number))
        return;
    uint8_t& f = flags_[Slot(number)];
    if ((f & kReceived) || !(f & kRequested))
        return;
    f &= static_cast<uint8_t>(~kRequested);
    gap_cursor_ = std::min(gap_cursor_, number);
}

bool PacketWindow::FirstToConfirm(uint64_t* number) {
    if (to_confirm_count_ == 0)
        return false;
    // The cursor is left at the found number, or at end_ when none waits, so later calls skip the
    // cleared prefix.
    uint64_t n = std::max(confirm_cursor_, base_);
    while (n < end_ && !(flags_[Slot(n)] & kToConfirm))
        ++n;
    confirm_cursor_ = n;
    if (n >= end_)
        return false;
    *number = n;
    return true;
}

bool PacketWindow::IsToConfirm(uint64_t number) const {
    return Contains(number) && (flags_[Slot(number)] & kToConfirm);
}

void PacketWindow::ClearToConfirm(uint64_t number) {
    if (!Contains(number))
        return;
    uint8_t& f = flags_[Slot(number)];
    if (!(f & kToConfirm))
        return;
    f &= static_cast<uint8_t>(~kToConfirm);
    --to_confirm_count_;
}

uint64_t PacketWindow::ForgetOlderThan(int64_t cutoff_ns) {
    uint64_t missing = 0;
    bool evicted = false;
    while (base_ < end_) {
        const size_t slot = Slot(base_);
        if (flags_[slot] & kTimed) {
            // A number timed exactly at cutoff_ns is kept and stops the walk.
            if (times_[slot] >= cutoff_ns)
                break;
            if (EvictBase())
                ++missing;
            evicted = true;
            continue;
        }
        // A number never seen nor asked for has no age of its own: pass it
        // only when the next remembered number is old as well, so the most
        // recent holes stay open for late arrivals.
        uint64_t next = base_ + 1;
        while (next < end_ && !(flags_[Slot(next)] & kTimed))
            ++next;
        if (next >= end_ || times_[Slot(next)] >= cutoff_ns)
            break;
        // Untimed slots hold no flags, so passing them needs no EvictBase and changes no count.
        base_ = next;
        evicted = true;
    }
    if (evicted)
        AfterEviction();
    return missing;
}

uint64_t PacketWindow::TakeEvictedMissing() {
    const uint64_t n = evicted_missing_;
    evicted_missing_ = 0;
    return n;
}

}  // namespace mvtp

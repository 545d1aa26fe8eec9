#pragma once
// A lossy, duplicating, reordering link for the simulated camera's
// datagrams, driven by a seeded generator so a run can be repeated.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace camera_sim {

struct ImpairmentOptions {
    double loss_rate = 0;        // share of datagrams dropped
    double duplicate_rate = 0;   // share sent twice
    double reorder_rate = 0;     // share held back behind later datagrams
    uint32_t reorder_depth = 3;  // how many later datagrams overtake a held one
    uint32_t seed = 1;
};

class LinkImpairment {
public:
    explicit LinkImpairment(const ImpairmentOptions& options);

    // Decides the fate of one datagram; appends what goes out now (none, it,
    // it twice, and any held datagram whose turn has come) to `out`.
    void Pass(const uint8_t* data, size_t size, std::vector<std::vector<uint8_t>>* out);
    // Releases every held datagram (after a quiet spell, so none waits for ever).
    void Flush(std::vector<std::vector<uint8_t>>* out);
    // Whether a datagram coming the other way is lost.
    bool DropIncoming();

    uint64_t dropped() const { return dropped_; }
    uint64_t duplicated() const { return duplicated_; }
    uint64_t reordered() const { return reordered_; }

private:
    struct Held {
        std::vector<uint8_t> bytes;
        uint32_t countdown = 0;
    };

    ImpairmentOptions options_;
    std::mt19937 random_;
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
    std::deque<Held> held_;
    uint64_t dropped_ = 0;
    uint64_t duplicated_ = 0;
    uint64_t reordered_ = 0;
};

}  // namespace camera_sim

/*
 * Decides each outgoing datagram's fate with uniform draws from the seeded generator: lost, held
 * for reordering, or sent, possibly twice. The same seed and call sequence repeat a run. Held
 * datagrams count down once per later Pass and leave in order at zero.
 */
#include "tools/camera-sim/mvtp/impairment.h"

namespace camera_sim {

LinkImpairment::LinkImpairment(const ImpairmentOptions& options)
    : options_(options), random_(options.seed) {}

void LinkImpairment::Pass(const uint8_t* data, size_t size,
                          std::vector<std::vector<uint8_t>>* out) {
    // Every datagram passing by moves the held ones one place closer.
    for (Held& held : held_) {
        if (held.countdown > 0)
            --held.countdown;
    }
    // The draws are chained, so the reorder share is of the surviving datagrams: loss 0.1 and
    // reorder 0.2 hold back 0.18 of all datagrams.
    if (unit_(random_) < options_.loss_rate) {
        ++dropped_;
    } else if (unit_(random_) < options_.reorder_rate) {
        ++reordered_;
        held_.push_back(Held{std::vector<uint8_t>(data, data + size), options_.reorder_depth});
    } else {
        out->emplace_back(data, data + size);
        if (unit_(random_) < options_.duplicate_rate) {
            ++duplicated_;
            out->emplace_back(data, data + size);
        }
    }
    while (!held_.empty() && held_.front().countdown == 0) {
        out->push_back(std::move(held_.front().bytes));
        held_.pop_front();
    }
}

void LinkImpairment::Flush(std::vector<std::vector<uint8_t>>* out) {
    while (!held_.empty()) {
        out->push_back(std::move(held_.front().bytes));
        held_.pop_front();
    }
}

bool LinkImpairment::DropIncoming() {
    if (unit_(random_) < options_.loss_rate) {
        ++dropped_;
        return true;
    }
    return false;
}

}  // namespace camera_sim

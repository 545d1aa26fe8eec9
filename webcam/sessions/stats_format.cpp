/*
 * Expands "%N%" placeholders in a pattern with the text of its arguments, and sums video frame
 * sizes against their time stamps to report a bit rate. A BitRateMeter keeps its units per second
 * across resets.
 */
#include "webcam/sessions/stats_format.h"

#include <vector>

std::string StatsFormat::Apply(const std::string& pattern,
                               std::initializer_list<std::string> args) {
    const std::vector<std::string> values(args);
    std::string out;
    // The reserve is only a size guess of 16 characters per argument; longer values just make the
    // string grow.
    out.reserve(pattern.size() + 16 * values.size());
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 >= pattern.size())
            throw base::CParseError("end of format string after '%'");
        if (pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t index = 0;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
            index = index * 10 + static_cast<size_t>(pattern[j] - '0');
            // Checking inside the digit loop stops a long number before it can overflow. With two
            // arguments, "%12%" throws here once index reaches 12, while "%2%" passes the loop and
            // is rejected below.
            if (index > values.size())
                throw base::CParseError("argument number out of range in format string");
            ++j;
        }
        // Three cases fail here: no digits at all ("%x"), digits running to the end ("%1"), or
        // digits followed by anything but '%'.
        if (j == i + 1 || j >= pattern.size() || pattern[j] != '%')
            throw base::CParseError("closing '%' expected in format string");
        if (index >= values.size())
            throw base::CParseError("argument number out of range in format string");
        out += values[index];
        // i lands on the closing '%', and the loop's increment steps past it.
        i = j;
    }
    return out;
}

void BitRateMeter::Add(uint64_t timestamp, uint64_t size) {
    if (first_) {
        first_ = false;
        first_timestamp_ = timestamp;
        highest_timestamp_ = timestamp;
    }
    // Only the highest time stamp moves, while the first stays fixed. An earlier-stamped late
    // frame therefore adds bytes but never widens the span.
    if (timestamp > highest_timestamp_)
        highest_timestamp_ = timestamp;
    byte_sum_ += size;
    ++packet_count_;
}

uint64_t BitRateMeter::Read() const {
    if (packet_count_ == 0)
        return 0;
    // A single time stamp (or a stream that went backwards) spans no time:
    // there is no rate to tell yet.
    if (highest_timestamp_ <= first_timestamp_ || units_per_second_ == 0)
        return 0;
    const double seconds = static_cast<double>(highest_timestamp_ - first_timestamp_) /
                           static_cast<double>(units_per_second_);
    // With 30 units per second, time stamps 0 and 30 span 1 s; 150000 bytes then read as 1200000.
    return static_cast<uint64_t>(static_cast<double>(byte_sum_) * 8.0 / seconds);
}

void BitRateMeter::Reset() {
    const uint32_t units = units_per_second_;
    *this = BitRateMeter();
    units_per_second_ = units;
}

#pragma once
// Small helpers of the stream session: the "%0%"-style formatter some of its
// log lines use, and the meter behind the smoothed video bit rate.

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>

namespace base {

// A malformed format pattern.
class CParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace base

// "%N%" is replaced by argument N (from 0), "%%" by one percent sign. Throws
// base::CParseError for a '%' at the end ("end of format string after '%'"),
// a placeholder without its closing '%' ("closing '%' expected in format
// string") or an argument number with no argument.
class StatsFormat {
public:
    template <typename... Args>
    static std::string Format(const std::string& pattern, const Args&... args) {
        return Apply(pattern, {ToText(args)...});
    }

    static std::string Apply(const std::string& pattern, std::initializer_list<std::string> args);

private:
    template <typename T>
    static std::string ToText(const T& value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }
};

// Bits per second of the video frames seen since the last reset, over the
// span of their time stamps.
class BitRateMeter {
public:
    void Add(uint64_t timestamp, uint64_t size);
    // 0 with no packets; trunc(bytes × 8 ÷ ((highest − first) ÷ units per second)).
    uint64_t Read() const;
    // Everything but the units per second.
    void Reset();
    void SetUnitsPerSecond(uint32_t units) { units_per_second_ = units; }
    uint32_t unitsPerSecond() const { return units_per_second_; }

private:
    bool first_ = true;
    uint64_t first_timestamp_ = 0;
    uint64_t highest_timestamp_ = 0;
    uint64_t byte_sum_ = 0;
    uint64_t packet_count_ = 0;
    uint32_t units_per_second_ = 1000;
};

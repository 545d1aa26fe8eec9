#pragma once
// One JSON object per line on a stream, keys in the order given, flushed at
// once so a reader sees each event as it happens. A number that is not
// finite prints as null, which JSON can carry.

#include <QString>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <variant>

namespace probe {

struct JsonField {
    const char* key;
    std::variant<int64_t, uint64_t, bool, QString, double> value;
};

class EventPrinter {
public:
    explicit EventPrinter(std::FILE* out) : out_(out) {}

    // {"event":"<event>", <fields>...}
    void Print(const char* event, std::initializer_list<JsonField> fields = {});

private:
    std::FILE* const out_;
    std::mutex mutex_;  // whole lines, whichever thread prints
};

}  // namespace probe

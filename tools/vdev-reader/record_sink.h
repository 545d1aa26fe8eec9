#pragma once
// Where the reader puts the records it receives.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vdev_reader {

enum class ConsumeResult {
    kSaved,
    kSkipped,  // not saved, and not an error: the message says why
    kFailed,   // the output cannot be written: the message says why
};

class RecordSink {
public:
    virtual ~RecordSink() = default;

    // Takes one record as the device framed it (without its length).
    virtual ConsumeResult Consume(const uint8_t* record, size_t size, std::string* message) = 0;

    // Completes the output (sizes, trailers); false with a message when that fails.
    virtual bool Finish(std::string* error) = 0;

    // One line for stdout: what was saved.
    virtual std::string Summary() const = 0;
};

}  // namespace vdev_reader

#pragma once
// Audio packets from a virtual microphone saved as one WAV file: 16-bit
// stereo PCM at 48000 Hz, the microphone's fixed format.

#include <cstdint>
#include <memory>
#include <string>

#include "tools/common/wav_writer.h"
#include "tools/vdev-reader/record_sink.h"

namespace vdev_reader {

class WavSink : public RecordSink {
public:
    // Creates the file and writes a header whose sizes Finish() fills in.
    static std::unique_ptr<WavSink> Create(const std::string& path, std::string* error);

    // Appends the packet's samples (what follows its 32-byte header).
    ConsumeResult Consume(const uint8_t* record, size_t size, std::string* message) override;
    // Pads the data to an even size and writes the RIFF and data sizes.
    bool Finish(std::string* error) override;
    std::string Summary() const override;

    explicit WavSink(std::unique_ptr<tools_common::WavWriter> writer);

private:
    std::unique_ptr<tools_common::WavWriter> writer_;
};

}  // namespace vdev_reader

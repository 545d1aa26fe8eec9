#pragma once
// One WAV file of 16-bit stereo PCM at 48000 Hz: the format of the virtual
// microphone and of the decoders' output, so every tool saves sound the same way.

#include <cstdint>
#include <memory>
#include <string>

#include "tools/common/output_file.h"

namespace tools_common {

class WavWriter {
public:
    static constexpr uint32_t kSampleRate = 48000;
    static constexpr uint16_t kChannels = 2;
    static constexpr uint16_t kBytesPerFrame = 4;

    // Creates the file and writes a header whose sizes Finish() fills in.
    static std::unique_ptr<WavWriter> Create(const std::string& path, std::string* error);

    // Appends PCM bytes; false with a message when the file cannot take them
    // (a WAV file describes at most 4 GiB of data).
    bool Append(const void* data, size_t size, std::string* error);
    // Pads the data to an even size, writes the RIFF and data sizes and closes.
    bool Finish(std::string* error);

    uint64_t data_bytes() const { return data_bytes_; }
    const std::string& path() const { return path_; }

    WavWriter(std::string path, OutputFile file);

private:
    std::string path_;
    OutputFile file_;
    uint64_t data_bytes_ = 0;
};

}  // namespace tools_common

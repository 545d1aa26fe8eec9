/*
 * Writes a WAV file in two passes: Create writes a 44-byte header with zero sizes, Append streams
 * PCM while counting bytes, and Finish pads an odd count, seeks back to patch both size fields
 * from a header rebuilt with the final count, and closes. After Finish the file is null, so Append
 * fails and a second Finish returns true.
 */
#include "tools/common/wav_writer.h"

#include <vector>

#include "platform/byte_io.h"

namespace tools_common {
namespace {

constexpr uint16_t kPcmFormat = 1;
constexpr uint16_t kBitsPerSample = 16;

// Offsets of the sizes in the 44-byte header written below.
constexpr long kRiffSizeOffset = 4;
constexpr long kDataSizeOffset = 40;
// The bytes from "WAVE" to the end of the data chunk header: 4 + 8 + 16 + 8 = 36.
constexpr uint32_t kHeaderBytesAfterRiffSize = 36;

// The data chunk's size is a u32 that the RIFF size must also hold.
constexpr uint64_t kMaxDataBytes = UINT32_MAX - kHeaderBytesAfterRiffSize - 1;

std::vector<uint8_t> WavHeader(uint32_t data_bytes) {
    // RIFF chunks are padded to even length: 5 data bytes give a RIFF size of 36 + 6 = 42, while
    // the data chunk keeps the size 5.
    const uint32_t padded = data_bytes + (data_bytes & 1);
    std::vector<uint8_t> header;
    platform::ByteWriter writer(&header);
    writer.WriteBytes("RIFF", 4);
    writer.WriteU32(kHeaderBytesAfterRiffSize + padded);
    writer.WriteBytes("WAVE", 4);
    writer.WriteBytes("fmt ", 4);
    writer.WriteU32(16);
    writer.WriteU16(kPcmFormat);
    writer.WriteU16(WavWriter::kChannels);
    writer.WriteU32(WavWriter::kSampleRate);
    // Byte rate: 48000 × 4 = 192000.
    writer.WriteU32(WavWriter::kSampleRate * WavWriter::kBytesPerFrame);
    writer.WriteU16(WavWriter::kBytesPerFrame);
    writer.WriteU16(kBitsPerSample);
    writer.WriteBytes("data", 4);
    writer.WriteU32(data_bytes);
    return header;
}

}  // namespace

std::unique_ptr<WavWriter> WavWriter::Create(const std::string& path, std::string* error) {
    OutputFile file = CreateOutputFile(path, error);
    if (!file)
        return nullptr;
    const std::vector<uint8_t> header = WavHeader(0);
    if (!WriteAll(file.get(), header.data(), header.size(), path, error))
        return nullptr;
    return std::make_unique<WavWriter>(path, std::move(file));
}

WavWriter::WavWriter(std::string path, OutputFile file)
    : path_(std::move(path)), file_(std::move(file)) {}

bool WavWriter::Append(const void* data, size_t size, std::string* error) {
    if (!file_) {
        *error = path_ + " is already closed";
        return false;
    }
    // Checked on the running total, so the padded size plus 36 still fits the u32 RIFF size.
    if (data_bytes_ + size > kMaxDataBytes) {
        *error = path_ + " is full: a WAV file holds at most 4 GiB";
        return false;
    }
    if (!WriteAll(file_.get(), data, size, path_, error))
        return false;
    // Counted only after the whole block is written.
    data_bytes_ += size;
    return true;
}

bool WavWriter::Finish(std::string* error) {
    if (!file_)
        return true;
    std::FILE* file = file_.get();
    const uint8_t pad = 0;
    // The pad byte follows the data but is not added to data_bytes_, as the data chunk size
    // excludes it.
    if ((data_bytes_ & 1) != 0 && !WriteAll(file, &pad, 1, path_, error))
        return false;
    const std::vector<uint8_t> header = WavHeader(static_cast<uint32_t>(data_bytes_));
    // Only the two 4-byte size fields are rewritten, copied from the rebuilt header at the same
    // offsets.
    const bool patched = std::fseek(file, kRiffSizeOffset, SEEK_SET) == 0 &&
                         WriteAll(file, header.data() + kRiffSizeOffset, 4, path_, error) &&
                         std::fseek(file, kDataSizeOffset, SEEK_SET) == 0 &&
                         WriteAll(file, header.data() + kDataSizeOffset, 4, path_, error);
    if (!patched) {
        // A failed fseek sets no message, so a generic one is used when none was set.
        if (error->empty())
            *error = "cannot write " + path_;
        return false;
    }
    return CloseOutputFile(std::move(file_), path_, error);
}

}  // namespace tools_common

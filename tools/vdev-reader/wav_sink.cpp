#include "tools/vdev-reader/wav_sink.h"

#include <cstdint>
#include <vector>

#include "orvo-devhost/vdev/records.h"
#include "platform/byte_io.h"

namespace vdev_reader {
namespace {

constexpr uint16_t kPcmFormat = 1;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kSampleRate = 48000;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint16_t kBytesPerFrame = kChannels * kBitsPerSample / 8;

// Offsets of the sizes in the 44-byte header written below.
constexpr long kRiffSizeOffset = 4;
constexpr long kDataSizeOffset = 40;
constexpr uint32_t kHeaderBytesAfterRiffSize = 36;

// The data chunk's size is a u32 that the RIFF size must also hold.
constexpr uint64_t kMaxDataBytes = UINT32_MAX - kHeaderBytesAfterRiffSize - 1;

std::vector<uint8_t> WavHeader(uint32_t data_bytes) {
    const uint32_t padded = data_bytes + (data_bytes & 1);
    std::vector<uint8_t> header;
    platform::ByteWriter writer(&header);
    writer.WriteBytes("RIFF", 4);
    writer.WriteU32(kHeaderBytesAfterRiffSize + padded);
    writer.WriteBytes("WAVE", 4);
    writer.WriteBytes("fmt ", 4);
    writer.WriteU32(16);
    writer.WriteU16(kPcmFormat);
    writer.WriteU16(kChannels);
    writer.WriteU32(kSampleRate);
    writer.WriteU32(kSampleRate * kBytesPerFrame);
    writer.WriteU16(kBytesPerFrame);
    writer.WriteU16(kBitsPerSample);
    writer.WriteBytes("data", 4);
    writer.WriteU32(data_bytes);
    return header;
}

}  // namespace

std::unique_ptr<WavSink> WavSink::Create(const std::string& path, std::string* error) {
    OutputFile file = CreateOutputFile(path, error);
    if (!file)
        return nullptr;
    const std::vector<uint8_t> header = WavHeader(0);
    if (!WriteAll(file.get(), header.data(), header.size(), path, error))
        return nullptr;
    return std::make_unique<WavSink>(path, std::move(file));
}

WavSink::WavSink(std::string path, OutputFile file)
    : path_(std::move(path)), file_(std::move(file)) {}

ConsumeResult WavSink::Consume(const uint8_t* record, size_t size, std::string* message) {
    vdev::AudioPacketHeader header;
    if (!vdev::ParseAudioPacket(record, size, &header)) {
        *message = "skipped a record that is not an audio packet";
        return ConsumeResult::kSkipped;
    }
    if (data_bytes_ + header.data_size > kMaxDataBytes) {
        *message = path_ + " is full: a WAV file holds at most 4 GiB";
        return ConsumeResult::kFailed;
    }
    if (!WriteAll(file_.get(), record + vdev::kAudioHeaderSize, header.data_size, path_, message)) {
        return ConsumeResult::kFailed;
    }
    data_bytes_ += header.data_size;
    return ConsumeResult::kSaved;
}

bool WavSink::Finish(std::string* error) {
    std::FILE* file = file_.get();
    const uint8_t pad = 0;
    if ((data_bytes_ & 1) != 0 && !WriteAll(file, &pad, 1, path_, error))
        return false;
    const std::vector<uint8_t> header = WavHeader(static_cast<uint32_t>(data_bytes_));
    const bool patched = std::fseek(file, kRiffSizeOffset, SEEK_SET) == 0 &&
                         WriteAll(file, header.data() + kRiffSizeOffset, 4, path_, error) &&
                         std::fseek(file, kDataSizeOffset, SEEK_SET) == 0 &&
                         WriteAll(file, header.data() + kDataSizeOffset, 4, path_, error);
    if (!patched) {
        if (error->empty())
            *error = "cannot write " + path_;
        return false;
    }
    return CloseOutputFile(std::move(file_), path_, error);
}

std::string WavSink::Summary() const {
    return "saved " + std::to_string(data_bytes_ / kBytesPerFrame) + " frames";
}

}  // namespace vdev_reader

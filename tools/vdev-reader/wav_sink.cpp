/*
 * Saves a microphone's audio packets as one WAV file through a WavWriter. Consume appends only the
 * sample bytes of each packet, Finish completes the file, and Summary reports what was written.
 */
#include "tools/vdev-reader/wav_sink.h"

#include <cstdint>

#include "orvo-devhost/vdev/records.h"

namespace vdev_reader {

// Returns null when the writer cannot be created; the writer fills *error in that case.
std::unique_ptr<WavSink> WavSink::Create(const std::string& path, std::string* error) {
    auto writer = tools_common::WavWriter::Create(path, error);
    if (!writer)
        return nullptr;
    return std::make_unique<WavSink>(std::move(writer));
}

WavSink::WavSink(std::unique_ptr<tools_common::WavWriter> writer) : writer_(std::move(writer)) {}

ConsumeResult WavSink::Consume(const uint8_t* record, size_t size, std::string* message) {
    vdev::AudioPacketHeader header;
    // A record that does not parse as an audio packet is skipped rather than failing, so one stray
    // record does not end the recording.
    if (!vdev::ParseAudioPacket(record, size, &header)) {
        *message = "skipped a record that is not an audio packet";
        return ConsumeResult::kSkipped;
    }
    // Writes header.data_size bytes taken from just past the packet header; an append failure is a
    // kFailed result with the writer's message.
    if (!writer_->Append(record + vdev::kAudioHeaderSize, header.data_size, message))
        return ConsumeResult::kFailed;
    return ConsumeResult::kSaved;
}

bool WavSink::Finish(std::string* error) {
    return writer_->Finish(error);
}

std::string WavSink::Summary() const {
    // The integer division leaves out any trailing partial frame.
    return "saved " +
           std::to_string(writer_->data_bytes() / tools_common::WavWriter::kBytesPerFrame) +
           " frames";
}

}  // namespace vdev_reader

// Fuzzes what a producer can send: a sequence of control calls to the camera
// or microphone, checked against what readers and the producer may be given.
//
// Input: u8 selector (bit 0: microphone; bits 1-2: connected readers), then
// calls of u8 code index | u8 output capacity | u16 input length | input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "orvo-devhost/vdev/control_handler.h"
#include "orvo-devhost/vdev/records.h"
#include "platform/byte_io.h"

namespace {

// The codes either device knows, and one neither does.
constexpr uint32_t kCodes[] = {0x0022E000, 0x0022E004, 0x0022E008, 0x0022E00C, 0x0022E010};

void Require(bool condition) {
    if (!condition)
        std::abort();
}

void CheckRecord(vdev::DeviceKind kind, const std::vector<uint8_t>& framed) {
    Require(framed.size() >= 4 && platform::GetU32At(framed.data()) == framed.size() - 4);
    const uint8_t* record = framed.data() + 4;
    const size_t size = framed.size() - 4;
    if (kind == vdev::DeviceKind::kMicrophone) {
        vdev::AudioPacketHeader header;
        Require(vdev::ParseAudioPacket(record, size, &header));
        return;
    }
    vdev::FrameHeader header;
    Require(size >= vdev::kFrameHeaderSize &&
            vdev::ParseFrameHeader(record, vdev::kFrameHeaderSize, &header));
    Require(size - vdev::kFrameHeaderSize == vdev::PictureDataSize(header));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::ByteReader input(data, size);
    uint8_t selector = 0;
    if (!input.ReadU8(&selector))
        return 0;
    const vdev::DeviceKind kind =
        (selector & 1) != 0 ? vdev::DeviceKind::kMicrophone : vdev::DeviceKind::kCamera;
    const vdev::ReaderSummary readers{static_cast<uint32_t>((selector >> 1) & 3), 720};
    vdev::ControlHandler handler(kind);

    uint8_t code_index = 0;
    uint8_t capacity = 0;
    uint16_t length = 0;
    while (input.ReadU8(&code_index) && input.ReadU8(&capacity) && input.ReadU16(&length)) {
        const size_t input_size = std::min<size_t>(length, input.remaining());
        const uint8_t* call_input = input.current();
        input.Skip(input_size);
        const vdev::ControlResult result =
            handler.Handle(kCodes[code_index % std::size(kCodes)], capacity, call_input, input_size,
                           [&] { return readers; });
        Require(result.output.size() <= capacity);
        if (result.status != 0) {
            Require(result.output.empty() && !result.completed_record);
            continue;
        }
        if (result.completed_record)
            CheckRecord(kind, *result.completed_record);
    }
    return 0;
}

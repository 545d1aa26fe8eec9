/*
 * Parses a camera's clock-sync answer, refusing short input before any field is read.
 */
#include "webcam/transport/sync_packet.h"

#include <stdexcept>

#include "platform/byte_io.h"

CSyncPacket::CSyncPacket(const uint8_t* data, size_t size, uint64_t receive_time_ns)
    : receive_time_ns_(receive_time_ns) {
    if (data == nullptr || size < kSize) {
        throw std::runtime_error("SSyncPacket:: Network Data less then needed");
    }
    // Fields are read in wire order: magic, session, camera time, packet identifier.
    platform::ByteReader reader(data, size);
    reader.ReadU32(&magic_);
    reader.ReadU32(&session_id_);
    reader.ReadU64(&camera_time_);
    reader.ReadU64(&packet_id_);
}

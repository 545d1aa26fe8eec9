#pragma once
// A camera's 24-byte answer to a clock-sync request, with the host time at
// which it arrived.
//
//   0      4           8              16             24
//   | magic | session id | camera time  | packet id    |   all little-endian
//
// A camera time of all ones marks an answer the camera could not time; a
// packet identifier of all ones matches no request.

#include <cstddef>
#include <cstdint>

class CSyncPacket {
public:
    static constexpr size_t kSize = 24;

    // Throws std::runtime_error("SSyncPacket:: Network Data less then needed")
    // for fewer than 24 bytes.
    CSyncPacket(const uint8_t* data, size_t size, uint64_t receive_time_ns);

    uint64_t receiveTime() const { return receive_time_ns_; }
    uint32_t magic() const { return magic_; }
    uint32_t sessionId() const { return session_id_; }
    uint64_t cameraTime() const { return camera_time_; }
    uint64_t packetId() const { return packet_id_; }
    bool isValid() const { return packet_id_ != ~uint64_t{0}; }

private:
    uint64_t receive_time_ns_ = 0;
    uint32_t magic_ = 0;
    uint32_t session_id_ = 0;
    uint64_t camera_time_ = 0;
    uint64_t packet_id_ = 0;
};

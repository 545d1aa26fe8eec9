#pragma once
// A user-space stand-in for the virtual camera or microphone driver. It
// serves two stream sockets in its interface folder:
//   - the producer socket (OrvoVideoDevice / OrvoAudioDevice): one producer
//     at a time writes pictures or audio packets through control calls;
//   - the reader socket (reader): any number of readers receive what the
//     producer completes.
// One service thread runs the sockets; the producer is never held up by a reader.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "orvo-devhost/vdev/interface_path.h"
#include "platform/unix_socket.h"

namespace vdev {

// What a device has done so far, for hosts that report on their devices.
struct DeviceActivity {
    bool producer_connected = false;
    uint32_t readers = 0;            // readers that have sent their requested height
    uint64_t records_completed = 0;  // pictures or audio packets handed to the readers
    uint64_t requests_refused = 0;   // control calls answered with an error status
    uint64_t records_dropped = 0;    // records slow readers lost to their full queue
};

class VirtualDevice {
    // Lets Start() use make_unique while nobody else can construct a device.
    struct PassKey {
        explicit PassKey() = default;
    };

public:
    // Records a reader may have waiting before it loses the oldest. Four
    // pictures is about 130 ms at 30 fps: enough to ride out a busy moment,
    // short enough that a stalled reader resumes on a recent picture. Audio
    // packets are typically 10 ms each, so 64 of them is a similar slack.
    static constexpr size_t kPictureQueueLimit = 4;
    static constexpr size_t kAudioQueueLimit = 64;

    // Creates <root>/<interface folder> if needed, listens on both sockets
    // and starts the service thread. Fails (null, with a message in *error)
    // for an unknown kind, an instance number outside 0..9999, a folder or
    // socket that cannot be made, or a folder another live device serves.
    static std::unique_ptr<VirtualDevice> Start(DeviceKind kind, int instance_number,
                                                const std::string& root, std::string* error);

    // Stops the service thread (it never blocks outside its poll, so this
    // returns promptly), disconnects producer and readers and removes both
    // socket files unless another device has replaced them since.
    ~VirtualDevice();

    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;
    VirtualDevice(VirtualDevice&&) = delete;
    VirtualDevice& operator=(VirtualDevice&&) = delete;

    DeviceKind kind() const { return kind_; }
    int instance_number() const { return instance_number_; }
    const std::string& folder() const { return folder_; }
    const std::string& producer_socket_path() const { return producer_socket_path_; }
    const std::string& reader_socket_path() const { return reader_socket_path_; }

    // A snapshot; callable from any thread.
    DeviceActivity activity() const;

    // Public for make_unique only; use Start().
    VirtualDevice(PassKey, DeviceKind kind, int instance_number, std::string folder,
                  std::string producer_socket_path, std::string reader_socket_path);

private:
    class Service;

    // Written by the service thread, read by anyone.
    struct SharedActivity {
        std::atomic<bool> producer_connected{false};
        std::atomic<uint32_t> readers{0};
        std::atomic<uint64_t> records_completed{0};
        std::atomic<uint64_t> requests_refused{0};
        std::atomic<uint64_t> records_dropped{0};
    };

    // Set before the service thread starts, then read-only.
    DeviceKind kind_;
    int instance_number_;
    std::string folder_;
    std::string producer_socket_path_;
    std::string reader_socket_path_;
    // Which socket files this device made, so it never removes a successor's.
    struct SocketFileId {
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    SocketFileId producer_socket_id_;
    SocketFileId reader_socket_id_;

    SharedActivity activity_;
    // The service thread wakes and ends when this eventfd becomes readable;
    // the destructor writes it. The descriptor itself never changes while the thread runs.
    platform::UniqueFd stop_event_;
    // Owned by the service thread from start to join.
    std::unique_ptr<Service> service_;
    std::thread thread_;
};

}  // namespace vdev

#pragma once
// A user-space stand-in for the virtual camera or microphone driver. It
// serves two stream sockets in its interface folder:
//   - the producer socket (OrvoVideoDevice / OrvoAudioDevice): one producer
//     at a time writes pictures or audio packets through control calls;
//   - the reader socket (reader): up to DeviceLimits::max_readers readers
//     receive what the producer completes.
// One service thread runs the sockets; the producer is never held up by a reader.
//
// Who may connect: run as root, both sockets are mode 0660 with the group
// "video" (camera) or "audio" (microphone), root's group where that group
// does not exist; run unprivileged, 0600.

#include <atomic>
#include <chrono>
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
    uint32_t readers = 0;               // readers that have sent their requested height
    uint64_t records_completed = 0;     // pictures or audio packets handed to the readers
    uint64_t requests_refused = 0;      // control calls answered with an error status
    uint64_t records_dropped = 0;       // records slow readers lost to their full queue
    uint32_t reader_connections = 0;    // readers held, handshake or not
    uint32_t longest_reader_queue = 0;  // records waiting for the slowest reader
};

// How much any one client can take from a device.
struct DeviceLimits {
    size_t max_readers = 16;
    // A producer's request must arrive whole, and its replies be taken,
    // within this time of its first byte; otherwise the producer is dropped.
    // A real producer writes a whole 2160p plane in milliseconds.
    std::chrono::milliseconds request_timeout{2000};
    // A reader must send its requested height within this time of connecting.
    std::chrono::milliseconds handshake_timeout{2000};
    // After an accept failed for want of descriptors, the listeners are left
    // alone this long instead of waking the thread again at once.
    std::chrono::milliseconds accept_pause{100};
};

// Pictures of up to 16 MiB come and go with the producer and the readers.
// glibc's malloc raises its mmap threshold after the first such block is
// freed and serves later ones from the heap, where the memory stays with the
// process after the readers have left. A program hosting devices calls this
// once at start: every block from 256 KiB up is then mapped on its own and
// returned to the system when freed.
void ReturnLargeBlocksWhenFreed();

// The permissions of a device's sockets; see the comment at the top.
struct SocketAccess {
    unsigned mode = 0600;
    long group = -1;  // a gid, or -1 to keep the process's
};
SocketAccess SocketAccessFor(DeviceKind kind);

class VirtualDevice {
    // Lets Start() use make_unique while nobody else can construct a device.
    struct PassKey {
        explicit PassKey() = default;
    };

public:
    // Records a reader may have waiting (beyond the one partly sent) before
    // it loses the oldest. A reader that falls behind keeps only the newest
    // picture: pictures are up to 16 MiB and only the latest one matters.
    // Audio packets are typically 10 ms each, so 64 of them ride out a busy
    // moment without a gap.
    static constexpr size_t kPictureQueueLimit = 1;
    static constexpr size_t kAudioQueueLimit = 64;

    // Creates <root>/<interface folder> if needed, listens on both sockets
    // and starts the service thread. Fails (null, with a message in *error)
    // for an unknown kind, an instance number outside 0..9999, a folder or
    // socket that cannot be made, or a folder another live device serves.
    static std::unique_ptr<VirtualDevice> Start(DeviceKind kind, int instance_number,
                                                const std::string& root, std::string* error,
                                                const DeviceLimits& limits = DeviceLimits());

    // The same in a given interface folder (made if missing; one that exists
    // must be a real folder owned by this process's user, not a link).
    // instance_number() is -1 then.
    static std::unique_ptr<VirtualDevice> StartInFolder(
        DeviceKind kind, const std::string& folder, std::string* error,
        const DeviceLimits& limits = DeviceLimits());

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

    static std::unique_ptr<VirtualDevice> StartIn(DeviceKind kind, int instance_number,
                                                  const std::string& folder, std::string* error,
                                                  const DeviceLimits& limits);

    // Written by the service thread, read by anyone.
    struct SharedActivity {
        std::atomic<bool> producer_connected{false};
        std::atomic<uint32_t> readers{0};
        std::atomic<uint64_t> records_completed{0};
        std::atomic<uint64_t> requests_refused{0};
        std::atomic<uint64_t> records_dropped{0};
        std::atomic<uint32_t> reader_connections{0};
        std::atomic<uint32_t> longest_reader_queue{0};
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

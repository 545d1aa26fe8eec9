#include "orvo-devhost/vdev/virtual_device.h"

#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "orvo-devhost/vdev/control_handler.h"
#include "orvo-devhost/vdev/reader_set.h"
#include "orvo-devhost/vdev/records.h"
#include "platform/byte_io.h"
#include "platform/system_error.h"

namespace vdev {
namespace {

using Clock = std::chrono::steady_clock;

// A producer that pipelines requests gets at most this many handled per
// wake-up, so readers are served in between.
constexpr int kMaxRequestsPerWake = 8;

// A request's buffer grows as its bytes arrive, from this size up, so an
// announced length commits no memory the producer has not sent.
constexpr size_t kFirstRequestChunk = 64 * 1024;

bool SendNow(int fd, const uint8_t* data, size_t size, size_t* sent) {
    while (*sent < size) {
        const ssize_t n = ::send(fd, data + *sent, size - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        *sent += static_cast<size_t>(n);
    }
    return true;
}

bool PeerHasHungUp(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

// accept() failures that last until a descriptor or some memory is freed.
bool OutOfResources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int PollTimeoutMs(Clock::time_point now, Clock::time_point deadline) {
    if (deadline == Clock::time_point::max())
        return -1;
    if (deadline <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 60 * 1000));
}

// The producer's connection, owned by the service thread.
struct ProducerConnection {
    platform::UniqueFd fd;
    std::vector<uint8_t> request;  // u32 length | rest, as it arrives
    size_t request_bytes = 0;      // of `request` received so far
    std::vector<uint8_t> replies;  // waiting for the socket to take them
    size_t replies_sent = 0;
    // While a request is arriving or replies wait to be taken: when the
    // producer must be done with them.
    Clock::time_point deadline = Clock::time_point::max();
};

std::string ErrnoText(int err) {
    return std::strerror(err);
}

}  // namespace

void ReturnLargeBlocksWhenFreed() {
    // Setting the threshold also turns its automatic raising off.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

SocketAccess SocketAccessFor(DeviceKind kind) {
    SocketAccess access;
    if (::geteuid() != 0)
        return access;  // 0600: only the user running the devices
    access.mode = 0660;
    access.group = 0;  // root's group where the desktop's group does not exist
    const char* name = kind == DeviceKind::kMicrophone ? "audio" : "video";
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        access.group = static_cast<long>(found->gr_gid);
    return access;
}

// Everything the service thread works on. Only that thread touches it
// between Start() and the join in ~VirtualDevice().
class VirtualDevice::Service {
public:
    Service(DeviceKind kind, const DeviceLimits& limits, platform::UniqueFd producer_listener,
            platform::UniqueFd reader_listener, int stop_event, SharedActivity* activity)
        : kind_(kind),
          limits_(limits),
          producer_listener_(std::move(producer_listener)),
          reader_listener_(std::move(reader_listener)),
          stop_event_(stop_event),
          activity_(activity),
          handler_(kind),
          readers_(
              ReaderSet::Limits{kind == DeviceKind::kCamera ? kPictureQueueLimit : kAudioQueueLimit,
                                limits.max_readers, limits.handshake_timeout}) {}

    void Run();

private:
    void AcceptProducers();
    void ServeProducer(short revents);
    // Receives and handles requests; false when the connection must end.
    // With `peer_closed` the requests already sent are handled but not answered.
    bool ReadRequests(bool peer_closed);
    void HandleRequest(bool answer);
    bool FlushReplies();
    void DropProducer();
    void PublishActivity();
    void PauseAccepting() { accept_paused_until_ = Clock::now() + limits_.accept_pause; }

    const DeviceKind kind_;
    const DeviceLimits limits_;
    platform::UniqueFd producer_listener_;
    platform::UniqueFd reader_listener_;
    const int stop_event_;            // owned by VirtualDevice
    SharedActivity* const activity_;  // owned by VirtualDevice
    ControlHandler handler_;
    ReaderSet readers_;
    std::optional<ProducerConnection> producer_;
    // Until then neither listener is watched (no descriptors were left).
    Clock::time_point accept_paused_until_{};
    uint64_t records_completed_ = 0;
    uint64_t requests_refused_ = 0;
};

void VirtualDevice::Service::Run() {
    std::vector<pollfd> entries;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (producer_ && now >= producer_->deadline)
            DropProducer();  // a request or its replies stalled
        Clock::time_point wake = readers_.ExpireHandshakes(now);
        if (producer_)
            wake = std::min(wake, producer_->deadline);
        const bool accepting = now >= accept_paused_until_;
        if (!accepting)
            wake = std::min(wake, accept_paused_until_);
        PublishActivity();

        entries.clear();
        entries.push_back(pollfd{stop_event_, POLLIN, 0});
        // A paused listener is left out (fd -1 is ignored by poll).
        entries.push_back(pollfd{accepting ? producer_listener_.get() : -1, POLLIN, 0});
        entries.push_back(pollfd{accepting ? reader_listener_.get() : -1, POLLIN, 0});
        size_t producer_entry = 0;
        if (producer_) {
            producer_entry = entries.size();
            const bool replies_waiting = producer_->replies_sent < producer_->replies.size();
            // Requests wait while replies back up: a producer that does not
            // read its replies must not make the device buffer without end.
            entries.push_back(pollfd{producer_->fd.get(),
                                     static_cast<short>(replies_waiting ? POLLOUT : POLLIN), 0});
        }
        const size_t first_reader_entry = entries.size();
        readers_.AppendPollEntries(&entries);

        const int rc = ::poll(entries.data(), entries.size(), PollTimeoutMs(now, wake));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            // Out of kernel memory for the poll table: let the moment pass.
            ::poll(nullptr, 0, 10);
            continue;
        }
        if (entries[0].revents != 0)
            break;

        readers_.HandlePollResults(entries.data() + first_reader_entry,
                                   entries.size() - first_reader_entry);
        if ((entries[2].revents & POLLIN) &&
            !readers_.AcceptPending(reader_listener_.get(), Clock::now())) {
            PauseAccepting();
        }
        // The producer is served before new producers are accepted: accepting
        // may replace a connection these poll results belong to.
        if (producer_entry != 0)
            ServeProducer(entries[producer_entry].revents);
        if (entries[1].revents & POLLIN)
            AcceptProducers();
    }
    PublishActivity();
}

void VirtualDevice::Service::AcceptProducers() {
    for (;;) {
        platform::UniqueFd fd(
            ::accept4(producer_listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (OutOfResources(errno))
                PauseAccepting();
            return;
        }
        // A producer that closed just before the next one connected frees the
        // device even if its hang-up has not been handled yet.
        if (producer_ && PeerHasHungUp(producer_->fd.get()))
            DropProducer();

        std::vector<uint8_t> open_status;
        platform::ByteWriter(&open_status)
            .WriteU32(producer_ ? platform::kErrorSharingViolation : platform::kErrorSuccess);
        if (producer_) {
            // The refused connection is closed at once; four bytes always fit
            // a fresh socket's buffer.
            size_t sent = 0;
            SendNow(fd.get(), open_status.data(), open_status.size(), &sent);
            continue;
        }
        producer_.emplace();
        producer_->fd = std::move(fd);
        producer_->replies = std::move(open_status);
        if (!FlushReplies())
            DropProducer();
    }
}

void VirtualDevice::Service::ServeProducer(short revents) {
    if (revents & POLLERR) {
        DropProducer();
        return;
    }
    if ((revents & POLLOUT) && !FlushReplies()) {
        DropProducer();
        return;
    }
    if (revents & (POLLIN | POLLHUP)) {
        if (!ReadRequests((revents & POLLHUP) != 0))
            DropProducer();
    }
}

bool VirtualDevice::Service::ReadRequests(bool peer_closed) {
    ProducerConnection& producer = *producer_;
    const uint32_t max_length = MaxRequestLength(kind_);
    int handled = 0;
    while (peer_closed || handled < kMaxRequestsPerWake) {
        if (!peer_closed && producer.replies_sent < producer.replies.size())
            return true;

        size_t wanted = 4;
        if (producer.request_bytes >= 4) {
            const uint32_t length = platform::GetU32At(producer.request.data());
            // The rest holds at least the control code and the output
            // capacity, and at most the largest record this device takes.
            if (length < 8 || length > max_length)
                return false;
            wanted = 4 + static_cast<size_t>(length);
        }
        // Room for what may come next, grown as the bytes arrive.
        if (producer.request.size() < wanted) {
            const size_t grown = std::max(kFirstRequestChunk, 2 * producer.request.size());
            producer.request.resize(std::min(wanted, grown));
        }
        const size_t room = std::min(wanted, producer.request.size()) - producer.request_bytes;

        const ssize_t n =
            ::recv(producer.fd.get(), producer.request.data() + producer.request_bytes, room,
                   MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (producer.request_bytes == 0 && producer.deadline == Clock::time_point::max())
            producer.deadline = Clock::now() + limits_.request_timeout;
        producer.request_bytes += static_cast<size_t>(n);
        if (producer.request_bytes < wanted || wanted == 4)
            continue;

        HandleRequest(!peer_closed);
        producer.request_bytes = 0;
        ++handled;
        if (!peer_closed && !FlushReplies())
            return false;
    }
    return true;
}

void VirtualDevice::Service::HandleRequest(bool answer) {
    ProducerConnection& producer = *producer_;
    const uint8_t* request = producer.request.data();
    const uint32_t length = platform::GetU32At(request);
    const uint32_t code = platform::GetU32At(request + 4);
    const uint32_t output_capacity = platform::GetU32At(request + 8);

    ControlResult result = handler_.Handle(code, output_capacity, request + 12, length - 8, [this] {
        readers_.Refresh(reader_listener_.get(), Clock::now());
        return readers_.Summary();
    });
    if (result.status != platform::kErrorSuccess)
        ++requests_refused_;
    if (result.completed_record) {
        // The record goes to the readers connected by now, and to none that
        // connect after the producer has seen its call succeed.
        readers_.Refresh(reader_listener_.get(), Clock::now());
        ++records_completed_;
    }
    // Before the reply: a producer that has its answer sees the call counted.
    PublishActivity();

    if (answer) {
        platform::ByteWriter writer(&producer.replies);
        writer.WriteU32(static_cast<uint32_t>(4 + result.output.size()));
        writer.WriteU32(result.status);
        writer.WriteBytes(result.output.data(), result.output.size());
        // The reply goes out before the record: the producer should not wait
        // on readers. A failed send shows again in the caller's own flush.
        (void)FlushReplies();
    } else {
        producer.deadline = Clock::time_point::max();
    }
    if (result.completed_record) {
        readers_.Broadcast(
            std::make_shared<const std::vector<uint8_t>>(std::move(*result.completed_record)));
    }
}

bool VirtualDevice::Service::FlushReplies() {
    ProducerConnection& producer = *producer_;
    if (!SendNow(producer.fd.get(), producer.replies.data(), producer.replies.size(),
                 &producer.replies_sent)) {
        return false;
    }
    if (producer.replies_sent == producer.replies.size()) {
        producer.replies.clear();
        producer.replies_sent = 0;
        // Nothing owed either way until the next request starts.
        if (producer.request_bytes == 0)
            producer.deadline = Clock::time_point::max();
    } else if (producer.deadline == Clock::time_point::max()) {
        producer.deadline = Clock::now() + limits_.request_timeout;
    }
    return true;
}

void VirtualDevice::Service::DropProducer() {
    producer_.reset();
    handler_.DropPendingPicture();
}

void VirtualDevice::Service::PublishActivity() {
    activity_->producer_connected.store(producer_.has_value(), std::memory_order_relaxed);
    activity_->readers.store(readers_.Summary().count, std::memory_order_relaxed);
    activity_->records_completed.store(records_completed_, std::memory_order_relaxed);
    activity_->requests_refused.store(requests_refused_, std::memory_order_relaxed);
    activity_->records_dropped.store(readers_.dropped_records(), std::memory_order_relaxed);
    activity_->reader_connections.store(static_cast<uint32_t>(readers_.connections()),
                                        std::memory_order_relaxed);
    activity_->longest_reader_queue.store(static_cast<uint32_t>(readers_.longest_queue()),
                                          std::memory_order_relaxed);
}

VirtualDevice::VirtualDevice(PassKey, DeviceKind kind, int instance_number, std::string folder,
                             std::string producer_socket_path, std::string reader_socket_path)
    : kind_(kind),
      instance_number_(instance_number),
      folder_(std::move(folder)),
      producer_socket_path_(std::move(producer_socket_path)),
      reader_socket_path_(std::move(reader_socket_path)) {}

std::unique_ptr<VirtualDevice> VirtualDevice::Start(DeviceKind kind, int instance_number,
                                                    const std::string& root, std::string* error,
                                                    const DeviceLimits& limits) {
    const std::string folder = InterfaceFolderPath(root, kind, instance_number);
    if (folder.empty()) {
        *error = "no such device: " + std::string(DeviceKindName(kind)) + " " +
                 std::to_string(instance_number);
        return nullptr;
    }
    return StartIn(kind, instance_number, folder, error, limits);
}

std::unique_ptr<VirtualDevice> VirtualDevice::StartInFolder(DeviceKind kind,
                                                            const std::string& folder,
                                                            std::string* error,
                                                            const DeviceLimits& limits) {
    if (kind == DeviceKind::kUnknown || folder.empty()) {
        *error = "no such device: " + std::string(DeviceKindName(kind)) + " in '" + folder + "'";
        return nullptr;
    }
    return StartIn(kind, -1, folder, error, limits);
}

std::unique_ptr<VirtualDevice> VirtualDevice::StartIn(DeviceKind kind, int instance_number,
                                                      const std::string& folder, std::string* error,
                                                      const DeviceLimits& limits) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        *error = "cannot create " + folder + ": " + ec.message();
        return nullptr;
    }
    // The sockets are made inside this folder as whoever runs the device
    // (root, for the service): a link or somebody else's folder there could
    // put them where that user chose.
    struct stat folder_info {};
    if (::lstat(folder.c_str(), &folder_info) != 0 || !S_ISDIR(folder_info.st_mode) ||
        folder_info.st_uid != ::geteuid()) {
        *error = folder + " is not a folder of this user";
        return nullptr;
    }
    const SocketAccess access = SocketAccessFor(kind);

    auto device = std::make_unique<VirtualDevice>(PassKey(), kind, instance_number, folder,
                                                  folder + "/" + ProducerSocketName(kind),
                                                  folder + "/" + kReaderSocketName);
    int err = 0;
    // Listening would silently take the socket files over from a device that
    // is still running.
    if (platform::ConnectUnix(device->reader_socket_path_, platform::SocketType::kStream, &err)
            .valid()) {
        *error = "another process already serves " + folder;
        return nullptr;
    }
    platform::UniqueFd producer_listener =
        platform::ListenUnix(device->producer_socket_path_, platform::SocketType::kStream,
                             access.mode, &err, access.group);
    if (!producer_listener.valid()) {
        *error = "cannot listen on " + device->producer_socket_path_ + ": " + ErrnoText(err);
        return nullptr;
    }
    platform::UniqueFd reader_listener =
        platform::ListenUnix(device->reader_socket_path_, platform::SocketType::kStream,
                             access.mode, &err, access.group);
    if (!reader_listener.valid()) {
        *error = "cannot listen on " + device->reader_socket_path_ + ": " + ErrnoText(err);
        ::unlink(device->producer_socket_path_.c_str());
        return nullptr;
    }
    struct stat info {};
    if (::stat(device->producer_socket_path_.c_str(), &info) == 0) {
        device->producer_socket_id_ = {static_cast<uint64_t>(info.st_dev), info.st_ino};
    }
    if (::stat(device->reader_socket_path_.c_str(), &info) == 0) {
        device->reader_socket_id_ = {static_cast<uint64_t>(info.st_dev), info.st_ino};
    }

    device->stop_event_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!device->stop_event_.valid()) {
        *error = "cannot create an event: " + ErrnoText(errno);
        return nullptr;  // the destructor removes the socket files
    }
    device->service_ = std::make_unique<Service>(kind, limits, std::move(producer_listener),
                                                 std::move(reader_listener),
                                                 device->stop_event_.get(), &device->activity_);
    device->thread_ = std::thread([service = device->service_.get()] { service->Run(); });
    return device;
}

VirtualDevice::~VirtualDevice() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Cannot fail short of a full counter, which a single write never reaches.
        (void)!::write(stop_event_.get(), &one, sizeof(one));
        thread_.join();
    }
    service_.reset();  // closes every connection and both listening sockets

    const auto remove_if_ours = [](const std::string& path, const SocketFileId& id) {
        struct stat info {};
        if (id.inode == 0 || ::stat(path.c_str(), &info) != 0)
            return;
        if (static_cast<uint64_t>(info.st_dev) == id.device && info.st_ino == id.inode) {
            ::unlink(path.c_str());
        }
    };
    remove_if_ours(producer_socket_path_, producer_socket_id_);
    remove_if_ours(reader_socket_path_, reader_socket_id_);
}

DeviceActivity VirtualDevice::activity() const {
    DeviceActivity snapshot;
    snapshot.producer_connected = activity_.producer_connected.load(std::memory_order_relaxed);
    snapshot.readers = activity_.readers.load(std::memory_order_relaxed);
    snapshot.records_completed = activity_.records_completed.load(std::memory_order_relaxed);
    snapshot.requests_refused = activity_.requests_refused.load(std::memory_order_relaxed);
    snapshot.records_dropped = activity_.records_dropped.load(std::memory_order_relaxed);
    snapshot.reader_connections = activity_.reader_connections.load(std::memory_order_relaxed);
    snapshot.longest_reader_queue = activity_.longest_reader_queue.load(std::memory_order_relaxed);
    return snapshot;
}

}  // namespace vdev

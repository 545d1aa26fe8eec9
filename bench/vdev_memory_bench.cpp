// Memory of a process hosting one camera stand-in while 40 readers connect
// and never read and a producer writes 2160p packed pictures (16 MiB each),
// then after the readers have left. Run twice in child processes: with
// glibc's default malloc policy and after vdev::ReturnLargeBlocksWhenFreed()
// (what orvo-devhost does). Prints resident sizes against the baseline
// measured in the same run; build it without sanitizers, whose allocator
// keeps freed memory on purpose.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvo-devhost/vdev/records.h"
#include "orvo-devhost/vdev/virtual_device.h"
#include "platform/byte_io.h"
#include "platform/unix_socket.h"

namespace {

// Measures how much resident memory a process hosting one virtual camera gains while stalled
// readers pile up pictures, and how much of that gain it keeps once they go. Measure starts the
// device, records a baseline, connects readers that only send a height, pushes pictures through a
// raw producer connection, then samples again before and after all connections close. main runs
// Measure in a forked child for each malloc mode, so each mode starts with a fresh heap, and
// passes the Figures struct back through a pipe. Print turns the three samples into growth and a
// kept percentage.
constexpr int kReaders = 40;
constexpr int kPictures = 30;
constexpr uint32_t kWidth = 3840;
constexpr int32_t kHeight = 2160;

// Sizes in kB as ResidentKb returns them, so -1 marks a sample that could not be read.
struct Figures {
    long baseline_kb = 0;
    long stalled_kb = 0;
    long after_kb = 0;
    uint32_t readers_held = 0;
    uint32_t longest_queue = 0;
};

// The second field of /proc/self/statm is resident pages, converted here to kB; -1 if the file
// cannot be opened or both fields cannot be parsed.
long ResidentKb() {
    long pages = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return -1;
    const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// One control call on a raw producer connection; the reply's status.
uint32_t Call(int fd, uint32_t code, const std::vector<uint8_t>& input) {
    // Header words are length, code, zero; the length counts the code and zero words plus the
    // input, so an empty input sends 8.
    std::vector<uint8_t> request;
    platform::ByteWriter writer(&request);
    writer.WriteU32(static_cast<uint32_t>(8 + input.size()));
    writer.WriteU32(code);
    writer.WriteU32(0);
    int err = 0;
    uint8_t reply[8] = {};
    if (!platform::SendAll(fd, request.data(), request.size(), &err) ||
        !platform::SendAll(fd, input.data(), input.size(), &err) ||
        !platform::RecvAll(fd, reply, sizeof(reply), &err)) {
        // Any send or receive failure gives a status no reply uses, so callers that test for 0
        // treat it as refused.
        return 0xFFFFFFFF;
    }
    return platform::GetU32At(reply + 4);
}

// Polls up to 1000 times at 5 ms (about 5 s) and returns the condition's final value; Measure
// ignores that value, so a slow teardown only shows as a higher after figure.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

bool Measure(bool return_blocks, const std::string& root, Figures* figures) {
    // Set first, before the device or this function allocates anything.
    if (return_blocks)
        vdev::ReturnLargeBlocksWhenFreed();
    std::string error;
    auto device = vdev::VirtualDevice::Start(vdev::DeviceKind::kCamera, 0, root, &error);
    if (!device) {
        std::fprintf(stderr, "cannot start the camera: %s\n", error.c_str());
        return false;
    }
    // Taken after the device starts, so the device's own start-up memory is outside every growth
    // figure.
    figures->baseline_kb = ResidentKb();

    int err = 0;
    std::vector<platform::UniqueFd> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(platform::ConnectUnix(device->reader_socket_path(),
                                                platform::SocketType::kStream, &err));
        std::vector<uint8_t> height;
        platform::ByteWriter(&height).WriteU32(2160);
        // A failed connection is still kept in the vector; only its height is not sent.
        if (readers.back().valid())
            ::send(readers.back().get(), height.data(), height.size(), MSG_NOSIGNAL);
    }
    platform::UniqueFd producer =
        platform::ConnectUnix(device->producer_socket_path(), platform::SocketType::kStream, &err);
    uint8_t open_status[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The producer must first receive a 4-byte status of 0; the 0xFF fill ensures a short read
    // never looks like success.
    if (!producer.valid() || !platform::RecvAll(producer.get(), open_status, 4, &err) ||
        platform::GetU32At(open_status) != 0) {
        std::fprintf(stderr, "cannot open the producer\n");
        return false;
    }

    vdev::FrameHeader header;
    header.format = vdev::PixelFormat::kYuyv422;
    header.width = kWidth;
    header.height = kHeight;
    header.stride[0] = kWidth * 2;
    // Packed 4:2:2 uses 2 bytes per pixel: 3840 × 2 = 7680 bytes a row, × 2160 rows = 16,588,800
    // bytes a picture.
    header.plane_size[0] = header.stride[0] * static_cast<uint32_t>(kHeight);
    std::vector<uint8_t> plane(header.plane_size[0], 0x80);
    for (int i = 0; i < kPictures; ++i) {
        header.pts_ticks960k = i * 32000;
        std::vector<uint8_t> header_bytes;
        vdev::AppendFrameHeader(header, &header_bytes);
        // One byte changes per picture, so consecutive pictures differ.
        plane[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        // A picture is two calls, its header and then its single plane; a nonzero status from
        // either ends the run.
        if (Call(producer.get(), vdev::kCameraFrameHeaderCode, header_bytes) != 0 ||
            Call(producer.get(), vdev::kCameraLastPlaneCode, plane) != 0) {
            std::fprintf(stderr, "picture %d refused\n", i);
            return false;
        }
    }
    figures->stalled_kb = ResidentKb();
    figures->readers_held = device->activity().reader_connections;
    figures->longest_queue = device->activity().longest_reader_queue;

    readers.clear();
    producer.Reset();
    // Releases the benchmark's own plane so that after_kb reflects only what the device keeps.
    plane = std::vector<uint8_t>();
    WaitFor([&] {
        return device->activity().reader_connections == 0 && !device->activity().producer_connected;
    });
    figures->after_kb = ResidentKb();
    return true;
}

void Print(const char* mode, const Figures& f) {
    // Example: baseline 10 MB, stalled 500 MB, after 60 MB gives +490, +50 and 10% kept; with no
    // stalled growth the percentage prints as 0.
    const auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    std::printf(
        "%-22s baseline %7.1f MB | %d readers stalled (%u held, longest queue %u): %7.1f MB "
        "(+%.1f) | after they left: %7.1f MB (+%.1f, %.0f%% of the stalled growth kept)\n",
        mode, mb(f.baseline_kb), kReaders, f.readers_held, f.longest_queue, mb(f.stalled_kb),
        mb(f.stalled_kb - f.baseline_kb), mb(f.after_kb), mb(f.after_kb - f.baseline_kb),
        f.stalled_kb > f.baseline_kb ? 100.0 * static_cast<double>(f.after_kb - f.baseline_kb) /
                                           static_cast<double>(f.stalled_kb - f.baseline_kb)
                                     : 0.0);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/vdev-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::string root = pattern;
    int status_all = 0;
    for (const bool return_blocks : {false, true}) {
        int channel[2] = {-1, -1};
        if (::pipe(channel) != 0)
            return 1;
        // Each mode runs in its own child because the malloc policy, once set, stays set for the
        // whole process.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(channel[0]);
            Figures figures;
            const bool ok = Measure(return_blocks, root, &figures);
            (void)!::write(channel[1], &figures, sizeof(figures));
            ::_exit(ok ? 0 : 1);
        }
        ::close(channel[1]);
        Figures figures;
        // Figures holds only plain numbers, so the child's raw bytes can be read back directly; a
        // short read marks the mode as failed.
        const bool got = ::read(channel[0], &figures, sizeof(figures)) == sizeof(figures);
        ::close(channel[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            status_all = 1;
            continue;
        }
        Print(return_blocks ? "large blocks returned:" : "default malloc:", figures);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status_all;
}

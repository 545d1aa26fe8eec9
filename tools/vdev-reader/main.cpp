// orvo-vdev-reader: stands in for an application that uses a virtual camera
// or microphone, and saves what it sees (PNG or Y4M pictures, WAV audio).
//
//   orvo-vdev-reader --device DIR --out PATH [--height N] [--count N]
//                    [--duration SECONDS] [--format png|y4m|wav]
//
// Exit codes: 0 when a limit or a termination signal ended the run, 1 when
// the device cannot be reached, goes away, or the output cannot be written,
// 2 for bad arguments.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvo-devhost/vdev/interface_path.h"
#include "platform/byte_io.h"
#include "platform/termination.h"
#include "platform/unix_socket.h"
#include "tools/vdev-reader/picture_sinks.h"
#include "tools/vdev-reader/reader_options.h"
#include "tools/vdev-reader/record_receiver.h"
#include "tools/vdev-reader/record_sink.h"
#include "tools/vdev-reader/wav_sink.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returned by main and Run: 0 when a limit or signal ended the run, 1 for any failure after
// parsing, 2 for bad arguments.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;

void Complain(const std::string& message) {
    std::fprintf(stderr, "orvo-vdev-reader: %s\n", message.c_str());
}

// A PNG sink opens no file until its first picture arrives. Y4M and WAV sinks come from Create,
// which can fail and fill *error. kUnknown yields nullptr.
std::unique_ptr<vdev_reader::RecordSink> MakeSink(const vdev_reader::Options& options,
                                                  std::string* error) {
    switch (options.format) {
        case vdev_reader::OutputFormat::kPng:
            // One picture asked for: one file, named as given.
            return std::make_unique<vdev_reader::PngSink>(
                options.out_path, !(options.count.has_value() && *options.count == 1));
        case vdev_reader::OutputFormat::kY4m:
            return vdev_reader::Y4mSink::Create(options.out_path, error);
        case vdev_reader::OutputFormat::kWav:
            return vdev_reader::WavSink::Create(options.out_path, error);
        case vdev_reader::OutputFormat::kUnknown:
            break;
    }
    *error = "no output format";
    return nullptr;
}

// Why the run ended.
enum class Ending {
    kRunning = 0,
    kLimitReached,
    kSignalled,
    kDeviceGone,
    kFailed,
};

int Run(const vdev_reader::Options& options) {
    // First, so that a signal during start-up still ends the run cleanly.
    const int signal_fd = platform::TerminationSignalFd();

    const std::string socket_path = options.device_folder + "/" + vdev::kReaderSocketName;
    int err = 0;
    platform::UniqueFd device =
        platform::ConnectUnix(socket_path, platform::SocketType::kStream, &err);
    if (!device.valid()) {
        Complain("cannot reach " + socket_path + ": " + std::strerror(err));
        return kExitFailed;
    }
    // The handshake is a single U32: the requested picture height, or 0 for a microphone.
    std::vector<uint8_t> handshake;
    platform::ByteWriter(&handshake)
        .WriteU32(options.kind == vdev::DeviceKind::kMicrophone ? 0 : options.requested_height);
    if (!platform::SendAll(device.get(), handshake.data(), handshake.size(), &err)) {
        Complain("cannot talk to " + socket_path + ": " + std::strerror(err));
        return kExitFailed;
    }
    // Switched only after the blocking send, so the handshake goes out whole first.
    platform::SetNonBlocking(device.get(), true);

    std::string error;
    // The sink is made after the device answered, so an unreachable device never creates a Y4M or
    // WAV file.
    std::unique_ptr<vdev_reader::RecordSink> sink = MakeSink(options, &error);
    if (!sink) {
        Complain(error);
        return kExitFailed;
    }

    const Clock::time_point start = Clock::now();
    const bool has_deadline = options.duration_seconds.has_value();
    // This allows fractional seconds. Without --duration the deadline equals start, but
    // has_deadline keeps it from being used.
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(options.duration_seconds.value_or(0)));
    uint64_t saved = 0;
    Ending ending = Ending::kRunning;
    vdev_reader::RecordReceiver receiver;

    // Returns whether the receiver should go on. Returning false makes Receive report kStopped,
    // with ending already set to say why.
    const auto on_record = [&](const uint8_t* record, size_t size) {
        std::string message;
        switch (sink->Consume(record, size, &message)) {
            case vdev_reader::ConsumeResult::kSaved:
                ++saved;
                // With --count 3, the third kSaved makes saved 3 and stops the run. Skipped
                // records never count toward the limit.
                if (options.count && saved >= *options.count) {
                    ending = Ending::kLimitReached;
                    return false;
                }
                return true;
            case vdev_reader::ConsumeResult::kSkipped:
                Complain(message);
                return true;
            case vdev_reader::ConsumeResult::kFailed:
                Complain(message);
                ending = Ending::kFailed;
                return false;
        }
        return true;
    };

    while (ending == Ending::kRunning) {
        int timeout_ms = -1;
        if (has_deadline) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                ending = Ending::kLimitReached;
                break;
            }
            // Rounded up, so the wake-up is never early.
            timeout_ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        }
        pollfd entries[2] = {{device.get(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
        // When there is no signal descriptor only one entry is passed, so entries[1] is never
        // looked at.
        const int ready = ::poll(entries, signal_fd >= 0 ? 2 : 1, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            Complain(std::string("waiting for the device failed: ") + std::strerror(errno));
            ending = Ending::kFailed;
            break;
        }
        // Checked before device data, so a pending signal ends the run even if records are
        // waiting.
        if (signal_fd >= 0 && entries[1].revents != 0) {
            ending = Ending::kSignalled;
            break;
        }
        // A timeout with no device event loops back to the deadline check.
        if (entries[0].revents == 0)
            continue;
        switch (receiver.Receive(device.get(), on_record, &error)) {
            case vdev_reader::RecordReceiver::Status::kDrained:
            // kDrained keeps the loop going. After kStopped, on_record has already set ending, so
            // the loop exits.
            case vdev_reader::RecordReceiver::Status::kStopped:
                break;
            case vdev_reader::RecordReceiver::Status::kClosed:
                Complain("the device closed the connection");
                ending = Ending::kDeviceGone;
                break;
            case vdev_reader::RecordReceiver::Status::kFailed:
                Complain(error);
                ending = Ending::kDeviceGone;
                break;
        }
    }

    // Whatever ended the run, what was saved stays usable.
    if (!sink->Finish(&error)) {
        Complain(error);
        ending = Ending::kFailed;
    }
    std::printf("%s\n", sink->Summary().c_str());
    std::fflush(stdout);
    // Only kLimitReached and kSignalled count as success. kDeviceGone and kFailed both give 1.
    return ending == Ending::kLimitReached || ending == Ending::kSignalled ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        vdev_reader::PrintUsage(stdout);
        return kExitOk;
    }
    vdev_reader::Options options;
    std::string error;
    if (!vdev_reader::ParseOptions(argc, argv, &options, &error)) {
        Complain(error);
        vdev_reader::PrintUsage(stderr);
        return kExitBadArguments;
    }
    return Run(options);
}

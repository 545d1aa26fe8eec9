#pragma once
// The device service in a test: event recording, the service on a thread of
// the test, a pipe with a scripted handler, and request builders. Wire numbers
// are written out here rather than taken from the library, so a wrong
// constant there shows up as a failure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvo-devhost/service/devhost_service.h"
#include "orvo-devhost/service/event_sink.h"
#include "orvo-devhost/service/pipe_server.h"

namespace devhost_test {

constexpr uint32_t kGetVersion = 0x55AA0000;
constexpr uint32_t kError = 0x55AA0001;
constexpr uint32_t kEnumAudio = 0x55AA0010;
constexpr uint32_t kGetAudio = 0x55AA0011;
constexpr uint32_t kRemoveAudio = 0x55AA0012;
constexpr uint32_t kInstall = 0x55AA0013;
constexpr uint32_t kRename = 0x55AA0014;
constexpr uint32_t kEnumVideo = 0x55AA0020;
constexpr uint32_t kGetVideo = 0x55AA0021;
constexpr uint32_t kRemoveVideo = 0x55AA0022;

inline constexpr char kPipeName[] = "\\\\.\\pipe\\orvo_service_pipe";

// The shipped INF files, as the build copies them beside the programs.
std::string ShippedVideoInf();
std::string ShippedAudioInf();

class RecordingEventSink final : public devhost::IEventSink {
public:
    void Report(platform::EventType type, const std::string& text) override;
    std::vector<std::pair<platform::EventType, std::string>> Events() const;
    int Count(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<platform::EventType, std::string>> events_;  // guarded by mutex_
};

// Message builders: code | payload length | payload.
std::vector<uint8_t> Message(uint32_t code, const std::vector<uint8_t>& payload);
// A message whose length field says `declared` whatever the payload is.
std::vector<uint8_t> MessageDeclaring(uint32_t code, uint32_t declared,
                                      const std::vector<uint8_t>& payload);
std::vector<uint8_t> U32(uint32_t value);
// A UTF-16LE zero-padded field of `chars` characters (no terminator when the
// text fills it).
std::vector<uint8_t> Utf16Field(const std::u16string& text, size_t chars);
std::vector<uint8_t> InstallPayload(const std::string& inf_path, const std::string& hardware_id);
std::vector<uint8_t> RenamePayload(uint32_t index, const std::u16string& name);

// An error answer's text; nullopt when the answer is not one.
std::optional<std::string> ErrorText(const std::vector<uint8_t>& answer);
// The u32 payload of an answer with `code`; nullopt for anything else.
std::optional<uint32_t> U32Answer(const std::vector<uint8_t>& answer, uint32_t code);

// One CallNamedPipe round trip to the service pipe (under $ORVO_PIPE_DIR);
// nullopt on failure, with the error in *error when given.
std::optional<std::vector<uint8_t>> Call(const std::vector<uint8_t>& request,
                                         uint32_t* error = nullptr, uint32_t timeout_ms = 2000);

// A device record as the service sends it, fields decoded.
struct DeviceFields {
    std::string instance_id;
    std::string service;
    uint32_t config_flags = 0;
    uint32_t problem_code = 0;
    std::string endpoint_name;  // audio only
    uint32_t endpoint_config_flags = 0;
    uint32_t endpoint_problem_code = 0;
    uint64_t driver_date = 0;
    std::string driver_version;
};
std::optional<DeviceFields> ParseAudioAnswer(const std::vector<uint8_t>& answer);
std::optional<DeviceFields> ParseVideoAnswer(const std::vector<uint8_t>& answer);

// Lists over the pipe: enumerate, then fetch every record.
std::vector<DeviceFields> ListAudio();
std::vector<DeviceFields> ListVideo();

// orvo-devhost's service main on a thread of the test.
class ServiceThread {
public:
    explicit ServiceThread(devhost::DevhostOptions options);
    // Stops the service if it still runs.
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Whether the pipe answered within the time.
    bool WaitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends the control and returns the service main's result.
    int Stop(uint32_t control = devhost::kControlStop);

    RecordingEventSink& events() { return events_; }
    devhost::DevhostService& service() { return service_; }

private:
    RecordingEventSink events_;
    devhost::DevhostService service_;
    std::atomic<bool> finished_{false};
    std::optional<int> result_;  // written by the thread, read after the join
    std::thread thread_;
};

// A pipe whose answers come from `handler`, served by the service's own
// pipe server on a thread of the test.
class ScriptedPipe {
public:
    ScriptedPipe(const std::string& socket_path, devhost::PipeServer::Handler handler,
                 std::chrono::milliseconds client_timeout = std::chrono::seconds(2));
    ~ScriptedPipe();
    ScriptedPipe(const ScriptedPipe&) = delete;
    ScriptedPipe& operator=(const ScriptedPipe&) = delete;

    bool listening() const { return listening_; }
    RecordingEventSink& events() { return events_; }

private:
    RecordingEventSink events_;
    bool listening_ = false;
    platform::UniqueFd stop_;
    std::thread thread_;
};

}  // namespace devhost_test

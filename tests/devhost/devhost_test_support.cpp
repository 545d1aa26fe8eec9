/*
 * Builds and parses the wire messages the tests exchange with the service pipe, and runs either
 * the real service or a scripted pipe server on a background thread while recording every event it
 * reports. Each request and answer is a little-endian u32 code, a u32 payload length and the
 * payload. Call performs one CallNamedPipe round trip with a 4096-byte answer buffer, and List
 * uses it to enumerate and then fetch fixed-size device records by index. ServiceThread starts Run
 * in its constructor, WaitUntilServing polls the event log for "orvo-service-input", and Stop
 * sends a control and joins. ScriptedPipe serves until its destructor writes to an eventfd.
 */
#include "tests/devhost/devhost_test_support.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QString>

#include "platform/named_pipe.h"

namespace devhost_test {
namespace {

// Little-endian: 0x55AA0000 becomes the bytes 00 00 AA 55.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no bounds check; every caller checks the answer size first.
uint32_t GetU32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return v;
}

// The low word comes first, matching the byte order of PutU32.
uint64_t GetU64(const std::vector<uint8_t>& bytes, size_t offset) {
    return GetU32(bytes, offset) | (static_cast<uint64_t>(GetU32(bytes, offset + 4)) << 32);
}

// Reads up to chars UTF-16LE units, stopping at the first zero, then converts to UTF-8 through
// QString. A 256-character field spans 512 bytes.
std::string GetString(const std::vector<uint8_t>& bytes, size_t offset, size_t chars) {
    std::u16string text;
    for (size_t i = 0; i < chars; ++i) {
        const char16_t c =
            static_cast<char16_t>(bytes[offset + 2 * i] | (bytes[offset + 2 * i + 1] << 8));
        if (c == 0)
            break;
        text.push_back(c);
    }
    return QString::fromStdU16String(text).toStdString();
}

}  // namespace

std::string ShippedVideoInf() {
    return ORVO_BIN_DIR "/VideoDriver/OrvoVideoCamera.inf";
}
std::string ShippedAudioInf() {
    return ORVO_BIN_DIR "/AudioDriver/OrvoComponentizedAudio.inf";
}

void RecordingEventSink::Report(platform::EventType type, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(type, text);
}

std::vector<std::pair<platform::EventType, std::string>> RecordingEventSink::Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Counts exact text matches over a copy that Events takes under the lock, so the service thread
// may keep reporting meanwhile.
int RecordingEventSink::Count(const std::string& text) const {
    int n = 0;
    for (const auto& event : Events())
        n += event.second == text ? 1 : 0;
    return n;
}

std::vector<uint8_t> Message(uint32_t code, const std::vector<uint8_t>& payload) {
    return MessageDeclaring(code, static_cast<uint32_t>(payload.size()), payload);
}

// The declared length is written as given, so a test can make the header disagree with the
// payload.
std::vector<uint8_t> MessageDeclaring(uint32_t code, uint32_t declared,
                                      const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> message;
    PutU32(&message, code);
    PutU32(&message, declared);
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

std::vector<uint8_t> U32(uint32_t value) {
    std::vector<uint8_t> bytes;
    PutU32(&bytes, value);
    return bytes;
}

// Text longer than chars is cut off, and shorter text is followed by zero bytes.
std::vector<uint8_t> Utf16Field(const std::u16string& text, size_t chars) {
    std::vector<uint8_t> bytes(chars * 2, 0);
    for (size_t i = 0; i < text.size() && i < chars; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return bytes;
}

// 512 characters for the INF path and 128 for the hardware id make a 1024 + 256 = 1280-byte
// payload.
std::vector<uint8_t> InstallPayload(const std::string& inf_path, const std::string& hardware_id) {
    std::vector<uint8_t> payload =
        Utf16Field(QString::fromStdString(inf_path).toStdU16String(), 512);
    const std::vector<uint8_t> id =
        Utf16Field(QString::fromStdString(hardware_id).toStdU16String(), 128);
    payload.insert(payload.end(), id.begin(), id.end());
    return payload;
}

// A 4-byte index plus a 1024-byte name field gives 1028 bytes.
std::vector<uint8_t> RenamePayload(uint32_t index, const std::u16string& name) {
    std::vector<uint8_t> payload = U32(index);
    const std::vector<uint8_t> field = Utf16Field(name, 512);
    payload.insert(payload.end(), field.begin(), field.end());
    return payload;
}

std::optional<std::string> ErrorText(const std::vector<uint8_t>& answer) {
    // An error answer has code kError and a length field equal to the bytes after the header; for
    // example, 19 bytes of text means a 27-byte answer whose length field is 19.
    if (answer.size() < 8 || GetU32(answer, 0) != kError ||
        GetU32(answer, 4) + 8 != answer.size()) {
        return std::nullopt;
    }
    return std::string(answer.begin() + 8, answer.end());
}

std::optional<uint32_t> U32Answer(const std::vector<uint8_t>& answer, uint32_t code) {
    // Exactly 12 bytes: the code, a length of 4 and the value.
    if (answer.size() != 12 || GetU32(answer, 0) != code || GetU32(answer, 4) != 4) {
        return std::nullopt;
    }
    return GetU32(answer, 8);
}

std::optional<std::vector<uint8_t>> Call(const std::vector<uint8_t>& request, uint32_t* error,
                                         uint32_t timeout_ms) {
    // Answers longer than 4096 bytes make the call fail.
    std::vector<uint8_t> answer(4096);
    size_t size = 0;
    uint32_t code = 0;
    if (!platform::CallNamedPipe(kPipeName, request.data(), request.size(), answer.data(),
                                 answer.size(), &size, timeout_ms, &code)) {
        if (error != nullptr)
            *error = code;
        return std::nullopt;
    }
    // Shrinks the vector to the size actually received.
    answer.resize(size);
    return answer;
}

std::optional<DeviceFields> ParseAudioAnswer(const std::vector<uint8_t>& answer) {
    // The audio record is 2072 bytes: instance id at 0, service at 512, flags at 1024 and problem
    // code at 1028, endpoint name at 1032, its flags at 1544 and problem code at 1548, the 8-byte
    // date at 1552, and the version at 1560, ending at 1560 + 512 = 2072.
    if (answer.size() != 8 + 2072 || GetU32(answer, 0) != kGetAudio || GetU32(answer, 4) != 2072) {
        return std::nullopt;
    }
    DeviceFields f;
    f.instance_id = GetString(answer, 8 + 0, 256);
    f.service = GetString(answer, 8 + 512, 256);
    f.config_flags = GetU32(answer, 8 + 1024);
    f.problem_code = GetU32(answer, 8 + 1028);
    f.endpoint_name = GetString(answer, 8 + 1032, 256);
    f.endpoint_config_flags = GetU32(answer, 8 + 1544);
    f.endpoint_problem_code = GetU32(answer, 8 + 1548);
    f.driver_date = GetU64(answer, 8 + 1552);
    f.driver_version = GetString(answer, 8 + 1560, 256);
    return f;
}

std::optional<DeviceFields> ParseVideoAnswer(const std::vector<uint8_t>& answer) {
    // The video record has no endpoint part, so the date moves to 1032 and the version to 1040,
    // giving 1040 + 512 = 1552 bytes.
    if (answer.size() != 8 + 1552 || GetU32(answer, 0) != kGetVideo || GetU32(answer, 4) != 1552) {
        return std::nullopt;
    }
    DeviceFields f;
    f.instance_id = GetString(answer, 8 + 0, 256);
    f.service = GetString(answer, 8 + 512, 256);
    f.config_flags = GetU32(answer, 8 + 1024);
    f.problem_code = GetU32(answer, 8 + 1028);
    f.driver_date = GetU64(answer, 8 + 1032);
    f.driver_version = GetString(answer, 8 + 1040, 256);
    return f;
}

namespace {

// A failed or malformed count answer gives an empty list. Records that fail to fetch or parse are
// skipped, so the list can be shorter than the count.
std::vector<DeviceFields> List(uint32_t enum_code, uint32_t get_code,
                               std::optional<DeviceFields> (*parse)(const std::vector<uint8_t>&)) {
    std::vector<DeviceFields> devices;
    const auto count_answer = Call(Message(enum_code, U32(0)));
    const std::optional<uint32_t> count =
        count_answer ? U32Answer(*count_answer, enum_code) : std::nullopt;
    for (uint32_t i = 0; count && i < *count; ++i) {
        const auto answer = Call(Message(get_code, U32(i)));
        const std::optional<DeviceFields> device = answer ? parse(*answer) : std::nullopt;
        if (device)
            devices.push_back(*device);
    }
    return devices;
}

}  // namespace

std::vector<DeviceFields> ListAudio() {
    return List(kEnumAudio, kGetAudio, ParseAudioAnswer);
}
std::vector<DeviceFields> ListVideo() {
    return List(kEnumVideo, kGetVideo, ParseVideoAnswer);
}

// events_ is declared before service_, so it exists when its address is handed to the service. The
// thread starts only after both members are built.
ServiceThread::ServiceThread(devhost::DevhostOptions options)
    : service_(std::move(options), &events_) {
    thread_ = std::thread([this] {
        result_ = service_.Run();
        // finished_ is set after result_, letting WaitUntilServing return false early when Run
        // ends without ever serving.
        finished_.store(true);
    });
}

// Sends the default stop control only while the thread can still be joined.
ServiceThread::~ServiceThread() {
    if (thread_.joinable())
        Stop();
}

// Polls the event log every 10 ms until the input event appears, Run ends, or the timeout passes.
bool ServiceThread::WaitUntilServing(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (events_.Count("orvo-service-input") > 0)
            return true;
        if (finished_.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The join makes result_, written by the thread, safe to read here.
int ServiceThread::Stop(uint32_t control) {
    service_.Control(control);
    thread_.join();
    return result_.value_or(-1);
}

ScriptedPipe::ScriptedPipe(const std::string& socket_path, devhost::PipeServer::Handler handler,
                           std::chrono::milliseconds client_timeout)
    : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int err = 0;
    platform::UniqueFd listener = devhost::PipeServer::CreatePipe(socket_path, &err);
    listening_ = listener.valid();
    // When the pipe cannot be created, no thread starts, and the destructor returns at once.
    if (!listening_)
        return;
    thread_ = std::thread([this, listener = std::move(listener), handler = std::move(handler),
                           client_timeout]() mutable {
        // The server owns the listener inside the thread, and Run returns once stop_ becomes
        // readable.
        devhost::PipeServer server(std::move(listener), std::move(handler), &events_,
                                   client_timeout);
        (void)server.Run(stop_.get());
    });
}

ScriptedPipe::~ScriptedPipe() {
    if (!thread_.joinable())
        return;
    // Writing 1 to the eventfd makes it readable, which ends Run; the write result is deliberately
    // ignored.
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof(one));
    thread_.join();
}

}  // namespace devhost_test

#pragma once
// A scripted device at the producer end of the device I/O socket: it records
// every control call and answers each with the next scripted reply (status 0
// and no output once the script is used up).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unix_socket.h"

namespace orvo_test {

struct ControlCall {
    uint32_t code = 0;
    uint32_t capacity = 0;
    std::vector<uint8_t> input;
};

struct ScriptedReply {
    uint32_t status = 0;
    std::vector<uint8_t> output;
};

class FakeDevice {
public:
    // Listens at <root>/<interface folder>/<name>.
    FakeDevice(const std::string& root, const std::string& interface_folder,
               const std::string& name);
    ~FakeDevice();

    void Script(ScriptedReply reply);
    // The calls received so far, after the producer has closed its handle
    // (or after `count` calls arrived).
    std::vector<ControlCall> WaitForCalls(size_t count);
    std::vector<ControlCall> CallsAfterClose();

private:
    void Serve();

    platform::UniqueFd listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ScriptedReply> script_;  // guarded by mutex_
    std::vector<ControlCall> calls_;    // guarded by mutex_
    bool closed_ = false;               // guarded by mutex_
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace orvo_test

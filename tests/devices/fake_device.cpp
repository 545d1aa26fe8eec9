/*
 * Acts as a device on a Unix stream socket at root/interface_folder/name, answering on a thread of
 * its own that serves one client at a time. Each client first receives four zero bytes; after that
 * every call is a 12-byte head (length, code, capacity) followed by length - 8 bytes of input. The
 * call is recorded and answered with the next scripted reply, or a default-constructed one when
 * the script is empty. Script feeds replies in; WaitForCalls and CallsAfterClose wait on changed_
 * under mutex_, and the destructor writes to stop_pipe_ to end the thread.
 */
#include "tests/devices/fake_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/byte_io.h"

namespace orvo_test {

FakeDevice::FakeDevice(const std::string& root, const std::string& interface_folder,
                       const std::string& name) {
    const std::string folder = root + "/" + interface_folder;
    ::mkdir(folder.c_str(), 0700);
    int err = 0;
    listener_ =
        platform::ListenUnix(folder + "/" + name, platform::SocketType::kStream, 0600, &err);
    (void)!::pipe(stop_pipe_);
    // Started last, because Serve polls both the listener and the stop pipe.
    thread_ = std::thread([this] { Serve(); });
}

FakeDevice::~FakeDevice() {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void FakeDevice::Script(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(reply));
}

std::vector<ControlCall> FakeDevice::WaitForCalls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits at most five seconds and then returns whatever was recorded, even if that is fewer
    // than count calls.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
    return calls_;
}

std::vector<ControlCall> FakeDevice::CallsAfterClose() {
    std::unique_lock<std::mutex> lock(mutex_);
    // closed_ is set once a client's connection ends and is never cleared.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
    return calls_;
}

void FakeDevice::Serve() {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Ends when poll fails or the stop pipe becomes readable.
    while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        platform::UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
        if (!client.valid())
            continue;
        // Blocking mode, so RecvAll and SendAll wait for whole messages.
        platform::SetNonBlocking(client.get(), false);
        int err = 0;
        const uint8_t opened[4] = {0, 0, 0, 0};
        platform::SendAll(client.get(), opened, 4, &err);
        for (;;) {
            pollfd c[2] = {{client.get(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(c, 2, -1) < 0 || (c[1].revents & POLLIN) != 0)
                return;
            uint8_t head[12];
            if (!platform::RecvAll(client.get(), head, sizeof(head), &err))
                break;
            ControlCall call;
            const uint32_t length = platform::GetU32At(head);
            call.code = platform::GetU32At(head + 4);
            call.capacity = platform::GetU32At(head + 8);
            // length counts the code and capacity words, so a length of 12 carries 4 input bytes.
            call.input.resize(length - 8);
            if (!call.input.empty() &&
                !platform::RecvAll(client.get(), call.input.data(), call.input.size(), &err)) {
                break;
            }
            ScriptedReply reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!script_.empty()) {
                    reply = std::move(script_.front());
                    script_.pop_front();
                }
                calls_.push_back(std::move(call));
            }
            changed_.notify_all();
            std::vector<uint8_t> out;
            platform::ByteWriter w(&out);
            // The length counts the status word, so 6 output bytes give 10.
            w.WriteU32(4 + static_cast<uint32_t>(reply.output.size()));
            w.WriteU32(reply.status);
            w.WriteBytes(reply.output.data(), reply.output.size());
            if (!platform::SendAll(client.get(), out.data(), out.size(), &err))
                break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
}

}  // namespace orvo_test

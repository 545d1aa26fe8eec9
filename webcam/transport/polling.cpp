#include "webcam/transport/polling.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

namespace net = platform::net;

namespace {

constexpr int16_t kReadable = net::kPollRdNorm | net::kPollRdBand;           // 0x300
constexpr int16_t kBroken = net::kPollErr | net::kPollHup | net::kPollNval;  // 7
constexpr int kPollTimeoutMs = 500;
constexpr auto kIdleSleep = std::chrono::milliseconds(10);

std::string TrimLineBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

}  // namespace

void CPollingManagerBase::readClient(uint16_t fd, int64_t now_ns) {
    // Room for more than 24 bytes, so a longer datagram shows its length and
    // is dropped instead of being read as a cut 24-byte one.
    uint8_t buffer[64];
    int handled = 0;
    int64_t n = 0;
    int err = 0;
    for (;;) {
        n = net::Recv(fd, buffer, sizeof(buffer), &err);
        if (n != static_cast<int64_t>(CSyncPacket::kSize))
            break;
        const CSyncPacket packet(buffer, static_cast<size_t>(n), static_cast<uint64_t>(now_ns));
        if (packet.isValid())
            observer_->onClientDataReceive(fd, packet);
        ++handled;
    }
    if (handled > 0)
        return;
    if (n >= 0)
        return;  // a datagram of another size (an empty one included) is dropped
    if (err == net::kErrWouldBlock)
        return;
    std::cerr << "SynchroPacketsReceiver::ReceiverThread:recv():fd:[" << fd << "] returned error - "
              << err << " - " << net::ErrorText(err) << std::endl;
    removeClient(fd);
    observer_->onClientError(fd, err);
}

CPollingWsaPoll::CPollingWsaPoll(IObserver* observer) : CPollingManagerBase(observer) {
    std::cerr << "CPollingWsaPoll" << std::endl;
    thread_ = std::thread([this] { Run(); });
}

CPollingWsaPoll::~CPollingWsaPoll() {
    stop_.store(1);
    if (thread_.joinable())
        thread_.join();
    std::cerr << "~CPollingWsaPoll" << std::endl;
}

bool CPollingWsaPoll::addClient(uint16_t fd) {
    transport::MutexLock lock(mutex_);
    net::PollEntry entry;
    entry.fd = fd;
    entry.events = kReadable;
    clients_.push_back(entry);
    return true;
}

bool CPollingWsaPoll::removeClient(uint16_t fd) {
    transport::MutexLock lock(mutex_);
    const auto it = std::find_if(clients_.begin(), clients_.end(),
                                 [fd](const net::PollEntry& e) { return e.fd == fd; });
    if (it == clients_.end())
        return false;
    clients_.erase(it);
    return true;
}

void CPollingWsaPoll::Run() {
    std::vector<net::PollEntry> polled;  // reused: the copy costs no allocation once grown
    while (stop_.load() == 0) {
        {
            transport::MutexLock lock(mutex_);
            polled.assign(clients_.begin(), clients_.end());
        }
        if (polled.empty()) {
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        int err = 0;
        const int rc = net::Poll(polled.data(), polled.size(), kPollTimeoutMs, &err);
        if (rc < 0) {
            if (err == net::kErrInterrupted)
                continue;
            std::cerr << "WSAPoll error: " << err << " (" << TrimLineBreaks(net::ErrorText(err))
                      << ")" << std::endl;
            // A lasting error would otherwise spin this thread at full speed.
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        if (rc == 0)
            continue;
        const int64_t now = clock_.now();
        for (const auto& entry : polled) {
            const auto fd = static_cast<uint16_t>(entry.fd);
            if (entry.revents & kReadable) {
                readClient(fd, now);
            } else if (entry.revents & kBroken) {
                removeClient(fd);
                observer_->onClientClosed(fd);
            }
        }
    }
}

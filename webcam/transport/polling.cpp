#include "webcam/transport/polling.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "webcam/base/library_log.h"

namespace net = platform::net;
using transport::kLogError;
using transport::kLogInfo;
using transport::LibraryLog;

namespace {

constexpr int16_t kReadable = net::kPollRdNorm | net::kPollRdBand;           // 0x300
constexpr int16_t kBroken = net::kPollErr | net::kPollHup | net::kPollNval;  // 7
constexpr auto kErrorPause = std::chrono::milliseconds(10);

std::string TrimLineBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

}  // namespace

void CPollingManagerBase::readClient(IClient& client, int64_t now_ns) {
    const int fd = client.descriptor();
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
            observer_->onClientDataReceive(client, packet);
        ++handled;
    }
    if (handled > 0)
        return;
    if (n >= 0)
        return;  // a datagram of another size (an empty one included) is dropped
    if (err == net::kErrWouldBlock)
        return;
    LibraryLog(kLogError,
               "SynchroPacketsReceiver::ReceiverThread:recv():fd:[%d] returned error - %d - %s", fd,
               err, net::ErrorText(err).c_str());
    removeClient(&client);
    observer_->onClientError(client, err);
}

CPollingWsaPoll::CPollingWsaPoll(IObserver* observer, int poll_timeout_ms)
    : CPollingManagerBase(observer), poll_timeout_ms_(poll_timeout_ms) {
    LibraryLog(kLogInfo, "CPollingWsaPoll");
    if (wake_.fd() < 0)
        LibraryLog(kLogError, "CPollingWsaPoll: no wake-up descriptor; changes wait for the poll");
    thread_ = std::thread([this] { Run(); });
}

CPollingWsaPoll::~CPollingWsaPoll() {
    stop_.store(true);
    wake_.Signal();
    if (thread_.joinable())
        thread_.join();
    LibraryLog(kLogInfo, "~CPollingWsaPoll");
}

bool CPollingWsaPoll::addClient(std::shared_ptr<IClient> client) {
    if (!client || client->descriptor() < 0)
        return false;
    {
        transport::MutexLock lock(mutex_);
        if (std::find(clients_.begin(), clients_.end(), client) != clients_.end())
            return false;
        clients_.push_back(std::move(client));
    }
    wake_.Signal();
    return true;
}

bool CPollingWsaPoll::removeClient(const IClient* client) {
    {
        transport::MutexLock lock(mutex_);
        const auto it =
            std::find_if(clients_.begin(), clients_.end(),
                         [client](const std::shared_ptr<IClient>& c) { return c.get() == client; });
        if (it == clients_.end())
            return false;
        clients_.erase(it);
    }
    wake_.Signal();
    return true;
}

bool CPollingWsaPoll::IsRegistered(const IClient* client) {
    transport::MutexLock lock(mutex_);
    return std::any_of(clients_.begin(), clients_.end(),
                       [client](const std::shared_ptr<IClient>& c) { return c.get() == client; });
}

void CPollingWsaPoll::Run() {
    // Both reused, so a cycle costs no allocation once they have grown. The
    // references in `polled` keep every polled descriptor open until the
    // cycle is over, even when its client is removed meanwhile.
    std::vector<std::shared_ptr<IClient>> polled;
    std::vector<net::PollEntry> entries;
    while (!stop_.load()) {
        {
            transport::MutexLock lock(mutex_);
            polled.assign(clients_.begin(), clients_.end());
        }
        entries.resize(polled.size() + 1);
        entries[0].fd = wake_.fd();
        entries[0].events = net::kPollRdNorm;
        for (size_t i = 0; i < polled.size(); ++i) {
            entries[i + 1].fd = polled[i]->descriptor();
            entries[i + 1].events = kReadable;
        }
        int err = 0;
        const int rc = net::Poll(entries.data(), entries.size(), poll_timeout_ms_, &err);
        if (rc < 0) {
            if (err == net::kErrInterrupted)
                continue;
            LibraryLog(kLogError, "WSAPoll error: %d (%s)", err,
                       TrimLineBreaks(net::ErrorText(err)).c_str());
            // A lasting error would otherwise spin this thread at full speed.
            std::this_thread::sleep_for(kErrorPause);
            continue;
        }
        if (entries[0].revents != 0)
            wake_.Drain();
        if (rc == 0 || stop_.load())
            continue;
        const int64_t now = clock_.now();
        for (size_t i = 0; i < polled.size(); ++i) {
            const int16_t revents = entries[i + 1].revents;
            if ((revents & (kReadable | kBroken)) == 0)
                continue;
            IClient& client = *polled[i];
            // Removed while the poll ran: its readiness is nobody's business.
            if (!IsRegistered(&client))
                continue;
            if (revents & kReadable) {
                readClient(client, now);
            } else {
                removeClient(&client);
                observer_->onClientClosed(client);
            }
        }
        polled.clear();  // drop the references before the next wait
    }
}

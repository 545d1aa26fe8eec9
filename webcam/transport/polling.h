#pragma once
// Readiness polling for the clock-sync sockets: one thread polls every
// registered descriptor and reads 24-byte answers off the readable ones.
// Descriptors cross this interface as 16-bit values.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "webcam/base/host_clock.h"
#include "webcam/transport/sync_packet.h"
#include "webcam/base/thread_annotations.h"

class IPollingManager {
public:
    // Called on the polling thread only.
    class IObserver {
    public:
        virtual void onClientClosed(uint16_t fd) = 0;
        virtual void onClientError(uint16_t fd, int error) = 0;
        // `packet` is owned by the polling service and gone after the call.
        virtual void onClientDataReceive(uint16_t fd, const CSyncPacket& packet) = 0;
        virtual ~IObserver() = default;
    };

    virtual ~IPollingManager() = default;
    virtual bool addClient(uint16_t fd) = 0;
    virtual bool removeClient(uint16_t fd) = 0;
};

class CPollingManagerBase : public IPollingManager {
public:
    explicit CPollingManagerBase(IObserver* observer) : observer_(observer) {}

    // Reads every waiting 24-byte answer on `fd`, stamped `now_ns`, and hands
    // the valid ones to the observer. A read error removes the client.
    virtual void readClient(uint16_t fd, int64_t now_ns);

protected:
    IObserver* const observer_;
    std::thread thread_;
};

class CPollingWsaPoll : public CPollingManagerBase {
public:
    // Starts the polling thread.
    explicit CPollingWsaPoll(IObserver* observer);
    // Joins the polling thread; destroying the service on that thread is a
    // usage error (the join reports a would-be deadlock).
    ~CPollingWsaPoll() override;

    CPollingWsaPoll(const CPollingWsaPoll&) = delete;
    CPollingWsaPoll& operator=(const CPollingWsaPoll&) = delete;

    // Any thread. Entries ask for POLLRDNORM | POLLRDBAND.
    bool addClient(uint16_t fd) override;
    bool removeClient(uint16_t fd) override;

private:
    void Run();

    std::atomic<int32_t> stop_{0};
    transport::Mutex mutex_;
    // Lock order: terminal; the observer is called with it released.
    std::vector<platform::net::PollEntry> clients_ ORVO_GUARDED_BY(mutex_);
    HostClock clock_;
};

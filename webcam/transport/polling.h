#pragma once
// Readiness polling for the clock-sync sockets: one thread polls every
// registered client and reads 24-byte answers off the readable ones.
//
// The service holds its clients by shared ownership, and a client's
// descriptor stays open as long as the client lives. So the polling thread
// never touches a descriptor number that was closed (and perhaps handed to
// another socket) after the client was removed: a removed client it still
// holds is at worst skipped, never mistaken for another.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "webcam/base/host_clock.h"
#include "webcam/base/thread_annotations.h"
#include "webcam/transport/sync_packet.h"

class IPollingManager {
public:
    // What the service watches. descriptor() must stay the same, and open,
    // for the client's whole life.
    class IClient {
    public:
        virtual ~IClient() = default;
        virtual int32_t descriptor() const = 0;
    };

    // Called on the polling thread only, never for a client removed before
    // the call was due.
    class IObserver {
    public:
        virtual void onClientClosed(IClient& client) = 0;
        virtual void onClientError(IClient& client, int error) = 0;
        // `packet` is owned by the polling service and gone after the call.
        virtual void onClientDataReceive(IClient& client, const CSyncPacket& packet) = 0;
        virtual ~IObserver() = default;
    };

    virtual ~IPollingManager() = default;
    // False for a client without a descriptor or one already registered.
    virtual bool addClient(std::shared_ptr<IClient> client) = 0;
    // False when `client` was not registered.
    virtual bool removeClient(const IClient* client) = 0;
};

class CPollingManagerBase : public IPollingManager {
public:
    explicit CPollingManagerBase(IObserver* observer) : observer_(observer) {}

    // Reads every waiting 24-byte answer on `client`, stamped `now_ns`, and
    // hands the valid ones to the observer. A read error removes the client.
    virtual void readClient(IClient& client, int64_t now_ns);

protected:
    IObserver* const observer_;
    std::thread thread_;
};

class CPollingWsaPoll : public CPollingManagerBase {
public:
    static constexpr int kPollTimeoutMs = 500;

    // Starts the polling thread. `poll_timeout_ms` bounds each wait; changes
    // and destruction wake the thread earlier.
    explicit CPollingWsaPoll(IObserver* observer, int poll_timeout_ms = kPollTimeoutMs);
    // Wakes and joins the polling thread; destroying the service on that
    // thread is a usage error (the join reports a would-be deadlock).
    ~CPollingWsaPoll() override;

    CPollingWsaPoll(const CPollingWsaPoll&) = delete;
    CPollingWsaPoll& operator=(const CPollingWsaPoll&) = delete;

    // Any thread. The polling thread is woken at once to watch the new set.
    bool addClient(std::shared_ptr<IClient> client) override;
    bool removeClient(const IClient* client) override;

private:
    void Run();
    bool IsRegistered(const IClient* client);

    const int poll_timeout_ms_;
    std::atomic<bool> stop_{false};
    platform::net::WakeEvent wake_;
    transport::Mutex mutex_;
    // Lock order: terminal; the observer is called with it released.
    std::vector<std::shared_ptr<IClient>> clients_ ORVO_GUARDED_BY(mutex_);
    HostClock clock_;
};

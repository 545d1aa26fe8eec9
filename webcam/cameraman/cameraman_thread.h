#pragma once
// Runs a control client on its own "Cameraman thread", wired the way the
// stream session wires it: the thread's started() runs On_Process and its
// finished() runs On_Finished on that thread, so ending the thread stops a
// running web session, closes the connection and stops the worker.

#include <QThread>

#include <atomic>
#include <memory>

#include "webcam/cameraman/cameraman_client.h"

namespace cameraman {

class CCameramanThread {
public:
    // Moves the client to a new thread; nothing runs until Start().
    explicit CCameramanThread(std::unique_ptr<CCameramanClient> client);
    // Stop().
    ~CCameramanThread();

    CCameramanThread(const CCameramanThread&) = delete;
    CCameramanThread& operator=(const CCameramanThread&) = delete;

    // Null after Stop(). Its slots must be reached through queued calls.
    CCameramanClient* client() const { return client_.get(); }

    void Start();
    // Ends the thread, waits for it without a time limit and deletes the
    // client. Signals the client emitted on the way are still queued at
    // their receivers. Safe to call more than once.
    void Stop();

private:
    std::unique_ptr<CCameramanClient> client_;
    std::unique_ptr<QThread> thread_;
    // Set on the Cameraman thread after On_Finished, read after the wait: it
    // orders the client's teardown before its deletion even when the wait
    // found the thread already gone.
    std::atomic<bool> ended_{false};
};

}  // namespace cameraman

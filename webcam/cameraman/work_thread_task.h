#pragma once
// The command worker: on its own "WorkedTask thread" it takes the answers the
// control client queued, decodes and judges them and drives the next step of
// the connection sequence. It never touches the socket; everything it wants
// done on the client side goes through queued invocations, except the few
// client fields listed in cameraman_client.h.

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "webcam/base/thread_annotations.h"
#include "webcam/cameraman/connection_params.h"
#include "webcam/cameraman/rapidjson.h"

namespace cameraman {

class CCameramanClient;

class CWorkThreadTask : public QObject {
    Q_OBJECT

public:
    // Throws std::runtime_error("WorkThreadTask Error") without a client.
    explicit CWorkThreadTask(CCameramanClient* client);
    ~CWorkThreadTask() override;

    CWorkThreadTask(const CWorkThreadTask&) = delete;
    CWorkThreadTask& operator=(const CWorkThreadTask&) = delete;

signals:
    void process_loop();
    void shouldDisconnect();
    void finished();

public slots:
    void On_Start();
    // Any thread. Ends the loop; an answer being handled is finished first.
    void On_Stop();
    // Any thread; the client calls it with its answer queue lock held.
    void On_DispatchQueue();
    // Blocks the worker thread until On_Stop.
    void On_ProcessLoop();

private:
    void HandleResults();
    void HandleAnswer(SCameraAnswer& answer);
    void Dispatch(uint32_t code, SCameraAnswer& answer, rapidjson::Document& document);
    void StartWebSessionResult(SCameraAnswer& answer, rapidjson::Document& document);
    void StopWebSessionResult();
    void SetSettingsResult(SCameraAnswer& answer);
    void SettingsUpdatedNotification(SCameraAnswer& answer, rapidjson::Document& document);
    void DisconnectOthersResult(SCameraAnswer& answer);

    CCameramanClient* const client_;  // not owned; outlives the worker
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};

    // Lock order: the client's answer queue lock, then mutex_ (terminal).
    transport::Mutex mutex_;
    std::condition_variable_any wake_;
    // Answers were queued since the last swap. Checked before waiting, so a
    // wake that came while the worker was busy is not lost.
    bool pending_ ORVO_GUARDED_BY(mutex_) = false;
};

}  // namespace cameraman

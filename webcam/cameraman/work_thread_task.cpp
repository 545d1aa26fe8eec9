/*
 * Runs the command worker. Answers the client collects in answers_ are marked pending by
 * On_DispatchQueue, which wakes On_ProcessLoop; HandleResults then takes the whole queue at once
 * and handles each answer in order. HandleAnswer parses the JSON, judges command answers,
 * dispatches by code to the client's or this worker's handlers, and posts a disconnection to the
 * client's thread when a judged answer still fails. The handlers drive the connection through
 * RequestCommand. They share state with the client: its parameter records through WithParams, plus
 * the atomic unlock state and the restart, stop and ping flags. On_Start must run before the loop,
 * and On_Stop ends it at the next wake.
 */
#include "webcam/cameraman/work_thread_task.h"

#include <QDebug>
#include <QQueue>

#include <exception>
#include <stdexcept>
#include <string>

#include "webcam/base/log/app_log.h"
#include "webcam/cameraman/answer_parsing.h"
#include "webcam/cameraman/camera_errors.h"
#include "webcam/cameraman/camera_types.h"
#include "webcam/cameraman/cameraman_client.h"
#include "webcam/cameraman/client_log.h"
#include "webcam/cameraman/command_codes.h"
#include "webcam/cameraman/queued_call.h"

namespace cameraman {

using detail::LogWorker;
using detail::ThreadId;

namespace {

// The video-format part of a record: what the session asks for. The rest of
// `active` comes from the camera's answers and must survive a restart.
void CopyVideoFormat(const SConnectionParams& from, SConnectionParams& to) {
    // Copies the same six fields SameVideoFormat compares, so after the copy the two records
    // compare equal.
    to.video_width = from.video_width;
    to.video_height = from.video_height;
    to.video_bitrate_max_kbps = from.video_bitrate_max_kbps;
    to.video_bitrate_min_kbps = from.video_bitrate_min_kbps;
    to.audio_bitrate_kbps = from.audio_bitrate_kbps;
    to.enc_type = from.enc_type;
}

}  // namespace

CWorkThreadTask::CWorkThreadTask(CCameramanClient* client) : client_(client) {
    // Throws on null, so every method below uses client_ without a check.
    if (client_ == nullptr)
        throw std::runtime_error("WorkThreadTask Error");
}

CWorkThreadTask::~CWorkThreadTask() {
    LogWorker("~CWorkThreadTask", QStringLiteral("th=%1 +").arg(ThreadId()));
    // On_Stop wakes a loop that is still waiting, so its thread can end.
    if (running_.load())
        On_Stop();
    // The last On_Stop may have run on the worker thread; taking the lock
    // orders its wake before the condition variable is destroyed.
    { transport::MutexLock lock(mutex_); }
    // finished is emitted only after the wake has been ordered.
    emit finished();
    LogWorker("~CWorkThreadTask", QStringLiteral("th=%1 -").arg(ThreadId()));
}

void CWorkThreadTask::On_Start() {
    // A stop that came before the thread got here wins.
    running_.store(!stop_requested_.load());
    emit process_loop();
}

void CWorkThreadTask::On_Stop() {
    // stop_requested_ stays set, so a later On_Start cannot run the loop again.
    stop_requested_.store(true);
    running_.store(false);
    // Woken under the lock: the worker is destroyed right after its thread
    // ends, and the destructor's lock then orders this wake before it.
    transport::MutexLock lock(mutex_);
    wake_.notify_one();
}

void CWorkThreadTask::On_DispatchQueue() {
    {
        transport::MutexLock lock(mutex_);
        // Set under the lock, so the predicate in On_ProcessLoop cannot read pending_ as false and
        // then start waiting after this notify.
        pending_ = true;
    }
    wake_.notify_one();
}

void CWorkThreadTask::On_ProcessLoop() {
    while (running_.load()) {
        {
            transport::MutexLock lock(mutex_);
            // The predicate covers spurious wakeups and a wake that came before the wait began.
            lock.Wait(wake_, [this]() ORVO_NO_THREAD_SAFETY_ANALYSIS {
                return !running_.load() || pending_;
            });
        }
        // Also runs after a stop wakes the loop; HandleResults then takes the queue but handles no
        // answer.
        HandleResults();
    }
}

void CWorkThreadTask::HandleResults() {
    QQueue<SCameraAnswer> answers;
    {
        // Lock order is the client's answer_mutex_ first, then mutex_. The swap empties the
        // client's queue, so new answers can queue while these are handled without the lock.
        // pending_ is cleared within the same lock as the swap.
        transport::MutexLock queue_lock(client_->answer_mutex_);
        answers.swap(client_->answers_);
        transport::MutexLock lock(mutex_);
        pending_ = false;
    }
    // Stops between answers once running_ turns false; answers not yet taken are dropped with the
    // local queue.
    while (!answers.isEmpty() && running_.load()) {
        SCameraAnswer answer = answers.dequeue();
        try {
            HandleAnswer(answer);
        } catch (const std::exception& e) {
            applog::Log(QStringLiteral("[CWorkThreadTask::%1]: Exception: \"%2\"")
                            .arg(QLatin1String("HandleResults"), QString::fromUtf8(e.what())));
        } catch (...) {
            applog::Log(QStringLiteral("[CWorkThreadTask::%1]: parsing error: \"exception!\"")
                            .arg(QLatin1String("HandleResults")));
        }
        // Counted for each answer taken, even when its handler threw.
        client_->AnswersHandled(1);
    }
}

void CWorkThreadTask::HandleAnswer(SCameraAnswer& answer) {
    // Empty data gets no judgement, so it cannot lead to a disconnection.
    if (answer.data.isEmpty()) {
        applog::Log(QStringLiteral("[CWorkThreadTask::%1]: Empty camera answer!")
                        .arg(QLatin1String("HandleResults")));
        return;
    }
    rapidjson::Document document;
    uint32_t code = kUnknownCommand;
    std::string error;
    // A parse failure is logged with the raw text and also skips the judgement.
    if (!GetJsonCommanCode(answer.data.constData(), document, code, error)) {
        LogWorker("HandleResults",
                  QStringLiteral("Error: %1 (%2)")
                      .arg(QString::fromStdString(error), QString::fromUtf8(answer.data)));
        return;
    }
    if (IsAnswerCode(code))
        JudgeCommandAnswer(document, answer);

    Dispatch(code, answer, document);

    // The two notifications are judged too, on the result their handling leaves.
    const bool judged = IsAnswerCode(code) || code == kSettingsUpdatedNotification ||
                        code == kOtherClientsDisconnectedNotification;
    if (!judged || answer.result)
        return;
    // The encoder change of StartWebSessionResult has taken over.
    if ((code == kStartWebSession || code == kStartCompositeSession) &&
        answer.error_code == kErrorTryAnotherEncoder) {
        return;
    }
    const QString text = DisconnectionText(answer);
    CCameramanClient* client = client_;
    // The disconnection is reported on the client's thread, and the lambda carries its own copy of
    // the text.
    PostQueued(client, [client, text] { client->On_DisconnectionOccurred(text); });
}

void CWorkThreadTask::Dispatch(uint32_t code, SCameraAnswer& answer,
                               rapidjson::Document& document) {
    switch (code) {
        case kSettingsUpdatedNotification:
            SettingsUpdatedNotification(answer, document);
            break;
        case kCameraWillShutdownNotification:
            LogWorker("HandleResults", QStringLiteral("'WillShutdownNotification' received."));
            // stop_pending_ is set before shouldDisconnect is emitted.
            client_->stop_pending_.store(true);
            emit shouldDisconnect();
            break;
        case kClientShouldDisconnectNotification:
            LogWorker("HandleResults",
                      QStringLiteral("'ClientShouldDisconnectNotification' received."));
            client_->stop_pending_.store(true);
            emit shouldDisconnect();
            break;
        case kOtherClientsDisconnectedNotification:
            // Once the other clients are gone no unlock is needed, so the connection goes on with
            // set_time.
            client_->SetUnlockState(CCameramanClient::UnlockState::kDone);
            client_->RequestCommand(kSetTime);
            break;
        case kAuthorize:
            client_->AuthorizeResult(answer, document);
            break;
        case kStartWebSession:
        case kStartCompositeSession:
            StartWebSessionResult(answer, document);
            break;
        case kStopWebSession:
        case kStopCompositeSession:
            StopWebSessionResult();
            break;
        case kPing:
            client_->ping_outstanding_.store(false);
            break;
        case kSetTime:
            // A successful set_time finishes the connection; a failed one is left to the
            // judgement.
            if (answer.result)
                client_->InvokeConnectionDone();
            break;
        case kGetSettings:
            client_->GetSettingsResult(answer, document);
            break;
        case kSetSettings:
            SetSettingsResult(answer);
            break;
        case kDisconnectOtherClients:
            DisconnectOthersResult(answer);
            break;
        default:
            // Other notifications, and the MVTP session answers, which only
            // need the final judgement.
            break;
    }
}

void CWorkThreadTask::StartWebSessionResult(SCameraAnswer& answer, rapidjson::Document& document) {
    if (answer.result) {
        SWebSessionAnswer session;
        // A success that lacks the session fields becomes a failure.
        if (ReadWebSessionAnswer(document, session)) {
            client_->WithParams([&](SConnectionParams& active, SConnectionParams&) {
                active.start_timestamp = session.start_timestamp;
                active.sync_port = session.sync_port;
                active.mvtp_pgm_port = session.mvtp_pgm_port;
            });
        } else {
            answer.result = false;
        }
    }
    // Example: a failure without a description becomes invalid syntax, which also overwrites its
    // error code, so it cannot take the encoder path below.
    if (!answer.result && answer.error_description.isEmpty()) {
        qDebug() << "Failed on start web session cmd";
        answer.error_code = kErrorInvalidSyntax;
        answer.error_description = ErrorText(kErrorInvalidSyntax);
    }
    if (!answer.result) {
        if (answer.error_code != kErrorTryAnotherEncoder)
            return;
        const std::optional<int> enc_type = ReadActualEncType(document);
        // Without a readable encoder, nothing is retried.
        if (!enc_type)
            return;
        LogWorker(
            "StartWebSessionResult",
            QStringLiteral("Need to change type of encoder to %1.").arg(EncoderName(*enc_type)));
        // Both records change, so the retried start and the later format comparison agree on the
        // encoder.
        client_->WithParams([&](SConnectionParams& active, SConnectionParams& requested) {
            active.enc_type = *enc_type;
            requested.enc_type = *enc_type;
        });
        client_->RequestCommand(kStartWebSession);
        return;
    }
    // The session is up, so any restart that led here is over.
    client_->restart_pending_.store(false);
    const bool same =
        client_->WithParams([](SConnectionParams& active, SConnectionParams& requested) {
            if (SameVideoFormat(active, requested))
                return true;
            // Example: requested width 1920 while active is 1280. The copy makes active 1920, and
            // returning false sends the session through a stop and a restart.
            CopyVideoFormat(requested, active);
            return false;
        });
    if (same) {
        CCameramanClient* client = client_;
        PostQueued(client, [client] { client->On_WebSessionStarted(); });
    } else {
        // The session asked for another format while this one was starting:
        // stop it, and StopWebSessionResult starts it again with the new one.
        client_->restart_pending_.store(true);
        client_->RequestCommand(kStopWebSession);
    }
}

void CWorkThreadTask::StopWebSessionResult() {
    CCameramanClient* client = client_;
    // Posted before the restart check, so the client hears of every stop, including one made for a
    // restart.
    PostQueued(client, [client] { client->On_WebSessionStopped(); });
    if (client_->restart_pending_.load()) {
        client_->RequestCommand(kStartWebSession);
        return;
    }
    LogWorker("StopWebSessionResult", QStringLiteral("'StopWebSession' result was received."));
    // Only a stop that is not part of a restart clears stop_pending_.
    client_->stop_pending_.store(false);
}

void CWorkThreadTask::SetSettingsResult(SCameraAnswer& answer) {
    // Answers outside an unlock in progress are ignored, so an ordinary set_settings leaves the
    // unlock state alone.
    if (client_->unlock_state_.load() != CCameramanClient::UnlockState::kSent)
        return;
    if (!answer.result) {
        // Back to kWanted so the unlock can be sent again; the "Error" text is what a failed
        // judgement reports.
        client_->SetUnlockState(CCameramanClient::UnlockState::kWanted);
        answer.error_description = QStringLiteral("Error");
        LogWorker("SetSettingsResult", QStringLiteral("'Set settings' command error!"));
    } else {
        // kConfirmed still waits for the settings notification to show the modes off.
        client_->SetUnlockState(CCameramanClient::UnlockState::kConfirmed);
    }
}

void CWorkThreadTask::SettingsUpdatedNotification(SCameraAnswer& answer,
                                                  rapidjson::Document& document) {
    const CCameramanClient::UnlockState unlock_state = client_->unlock_state_.load();
    const SModeUpdate update = ReadModeUpdate(document);
    // Nothing happens outside an unlock, or when the notification touches none of the three modes.
    if ((unlock_state != CCameramanClient::UnlockState::kSent &&
         unlock_state != CCameramanClient::UnlockState::kConfirmed) ||
        !update.Any())
        return;
    const bool all_off = client_->WithParams([&](SConnectionParams& active, SConnectionParams&) {
        // Only modes present in the notification change. Example: uvc and ndi on, notification uvc
        // false: ndi stays on, all_off is false and the unlock fails.
        if (update.uvc_mode)
            active.uvc_mode = *update.uvc_mode;
        if (update.ndi_mode)
            active.ndi_mode = *update.ndi_mode;
        if (update.srt_mode)
            active.srt_mode = *update.srt_mode;
        return !active.AnyModeOn();
    });
    if (all_off) {
        LogWorker("SettingsUpdatedNotification", QStringLiteral("Unlocking the camera: done."));
        client_->SetUnlockState(CCameramanClient::UnlockState::kDone);
        client_->RequestCommand(kSetTime);
        return;
    }
    LogWorker("SettingsUpdatedNotification",
              QStringLiteral("Unlocking the camera: something went wrong..."));
    client_->SetUnlockState(CCameramanClient::UnlockState::kWanted);
    // The notification is judged, so this failure posts a disconnection.
    answer.result = false;
    answer.error_description = QStringLiteral("Error");
}

void CWorkThreadTask::DisconnectOthersResult(SCameraAnswer& answer) {
    // A failure without a description is reported as invalid syntax.
    if (!answer.result && answer.error_description.isEmpty()) {
        qDebug() << "Failed on disconnecting all clients";
        answer.error_code = kErrorInvalidSyntax;
        answer.error_description = ErrorText(kErrorInvalidSyntax);
    }
    // A success clears restart_pending_; the connection goes on only when the
    // other-clients-disconnected notification reaches Dispatch.
    if (answer.result)
        client_->restart_pending_.store(false);
}

}  // namespace cameraman

/*
 * Owns a control client and the QThread it runs on. Start launches the thread, whose started()
 * runs On_Process. Stop ends it, waits, then deletes the client before the thread object.
 */
#include "webcam/cameraman/cameraman_thread.h"

namespace cameraman {

CCameramanThread::CCameramanThread(std::unique_ptr<CCameramanClient> client)
    : client_(std::move(client)), thread_(std::make_unique<QThread>()) {
    thread_->setObjectName(QStringLiteral("Cameraman thread"));
    client_->moveToThread(thread_.get());
    CCameramanClient* raw = client_.get();
    QObject::connect(thread_.get(), &QThread::started, raw, &CCameramanClient::On_Process);
    QObject::connect(thread_.get(), &QThread::finished, raw, &CCameramanClient::On_Finished);
    // Connected after On_Finished, so it runs after it on the same thread.
    QObject::connect(
        thread_.get(), &QThread::finished, raw,
        [this] { ended_.store(true, std::memory_order_release); }, Qt::DirectConnection);
}

CCameramanThread::~CCameramanThread() {
    Stop();
}

void CCameramanThread::Start() {
    if (thread_)
        thread_->start(QThread::InheritPriority);
}

void CCameramanThread::Stop() {
    if (!thread_)
        return;
    thread_->requestInterruption();
    thread_->quit();
    thread_->wait();
    (void)ended_.load(std::memory_order_acquire);
    // The client goes first, while its thread object still exists; the acquire load above pairs
    // with the release store made after On_Finished.
    client_.reset();
    thread_.reset();
}

}  // namespace cameraman

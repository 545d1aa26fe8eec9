#include "webcam/base/log/wlog_manager.h"

#include <QStringDecoder>

#include <mutex>
#include <stdexcept>
#include <string>

namespace utils {
namespace {

class NullObserver final : public CWLogManager::IObserver {
public:
    void Write(int32_t, const wchar_t*, int32_t) override {}
    void Flush() override {}
};

NullObserver g_null_observer;

// Lock order: terminal. Observers must not log from Write or Flush.
std::mutex g_mutex;
CWLogManager::IObserver* g_observer = &g_null_observer;  // guarded by g_mutex

std::wstring Widen(const char* text, size_t length) {
    // Always UTF-8, whatever the process locale: the application log function
    // hands in UTF-8, and a "C" locale would refuse every non-ASCII name.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString wide = decoder.decode(QByteArrayView(text, static_cast<qsizetype>(length)));
    if (decoder.hasError()) {
        throw std::runtime_error("unconvertible multibyte sequence encountered");
    }
    return wide.toStdWString();
}

}  // namespace

CWLogManager::Registration::Registration(IObserver& observer) {
    Register(observer);
    active_ = true;
}

CWLogManager::Registration::~Registration() {
    Unregister();
}

void CWLogManager::Registration::Unregister() {
    if (!active_)
        return;
    active_ = false;
    CWLogManager::Unregister();
}

void CWLogManager::Register(IObserver& observer) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_observer != &g_null_observer)
        throw std::logic_error("logging already active");
    g_observer = &observer;
}

void CWLogManager::Unregister() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observer = &g_null_observer;
}

void CWLogManager::Log(int32_t level, const char* text, size_t length) {
    const std::wstring wide = Widen(text, length);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observer->Write(level, wide.data(), static_cast<int32_t>(wide.size()));
}

void CWLogManager::Flush() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observer->Flush();
}

}  // namespace utils

#pragma once
// Registers with the log facade for its lifetime and keeps every entry.

#include <mutex>
#include <string>
#include <vector>

#include "webcam/base/log/wlog_manager.h"

namespace orvo_test {

class LogCapture final : public utils::CWLogManager::IObserver {
public:
    LogCapture() : registration_(*this) {}

    void Write(int32_t level, const wchar_t* text, int32_t length) override;
    void Flush() override {}

    // Entry texts (UTF-8) in order.
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
    utils::CWLogManager::Registration registration_;
};

}  // namespace orvo_test

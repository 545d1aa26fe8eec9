/*
 * Keeps each entry the log manager passes to Write as a UTF-8 string and drops its level; one
 * mutex guards the list, and Contains searches the copy that Lines returns.
 */
#include "tests/support/log_capture.h"

#include <QString>

namespace orvo_test {

void LogCapture::Write(int32_t, const wchar_t* text, int32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(QString::fromWCharArray(text, length).toStdString());
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::Contains(const std::string& text) const {
    for (const std::string& line : Lines()) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace orvo_test

#pragma once
// The file logger behind the facade: "webcam.log" in the data folder, one
// flushed line per entry, mirrored to the debugger output.

#include <QFile>
#include <QString>

#include "webcam/base/log/wlog_manager.h"

namespace webcam_log {

class CLogger final : public utils::CWLogManager::IObserver {
public:
    // A file this large or larger is rotated at start.
    static constexpr qint64 kRotateSize = 6291456;

    // `folder` ends with '/'. A missing folder is created; a failed open is
    // not reported (later lines are lost).
    explicit CLogger(const QString& folder);
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    void Write(int32_t level, const wchar_t* text, int32_t length) override;
    void Flush() override;

private:
    QString folder_;
    QFile file_;  // written only under the facade's lock
};

}  // namespace webcam_log

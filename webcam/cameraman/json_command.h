#pragma once
// Builds one outgoing command: "command" first, then the members in the order
// they are added, serialised compactly (no spaces, insertion order).

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>

#include "webcam/cameraman/frame_rate.h"
#include "webcam/cameraman/rapidjson.h"

namespace cameraman {

class CJsonCommand {
public:
    explicit CJsonCommand(const QString& command_name);

    // Member names are string literals; values are copied.
    CJsonCommand& AddString(const char* name, const QString& value);
    CJsonCommand& AddBool(const char* name, bool value);
    CJsonCommand& AddInt(const char* name, int64_t value);
    CJsonCommand& AddUint(const char* name, uint64_t value);
    CJsonCommand& AddStringArray(const char* name, std::initializer_list<const char*> values);
    // {"time_scale": ..., "value": ...}
    CJsonCommand& AddFrameRate(const char* name, const SVideoFrameRate& frame_rate);

    QByteArray ToJson() const;

private:
    rapidjson::Document document_;
};

}  // namespace cameraman

#pragma once
// Message names and their numeric codes. One numbering covers everything that
// can arrive; an outgoing command uses the code of its answer.

#include <QString>

#include <cstdint>
#include <string>

#include "webcam/cameraman/rapidjson.h"

namespace cameraman {

enum ECommandCode : uint32_t {
    kCameraErrorNotification = 0,
    kSettingsUpdatedNotification = 3,
    kCameraWillShutdownNotification = 15,
    kClientShouldDisconnectNotification = 23,
    kOtherClientsDisconnectedNotification = 24,
    kAuthorize = 25,
    kStartWebSession = 26,
    kStopWebSession = 27,
    kPing = 28,
    kSetTime = 29,
    kGetSettings = 30,
    kSetSettings = 31,
    kStartMvtpSession = 32,
    kStopMvtpSession = 33,
    kStartCompositeSession = 34,
    kStopCompositeSession = 35,
    kDisconnectOtherClients = 36,
    kUnknownCommand = 37,  // unknown or undecodable
};

inline constexpr uint32_t kIncomingNameCount = 37;
inline constexpr uint32_t kFirstAnswerCode = 25;
inline constexpr uint32_t kLastAnswerCode = 36;

inline bool IsAnswerCode(uint32_t code) {
    return code >= kFirstAnswerCode && code <= kLastAnswerCode;
}

// The incoming name of codes 0..36 ("ping_result"), empty for any other code.
const char* IncomingName(uint32_t code);

// The outgoing command name of the default kind for codes 25..36 ("ping"),
// empty for any other code.
QString DefaultCommandName(uint32_t code);

// Parses one NUL-terminated payload into `document` and finds its code.
// On return `code` is 0..36, or 37 when the message is unknown or
// undecodable; `error` is empty exactly on success.
bool GetJsonCommanCode(const char* text, rapidjson::Document& document, uint32_t& code,
                       std::string& error);

// RapidJSON's English message for a parse error code.
const char* ParseErrorMessage(int parse_error_code);

}  // namespace cameraman

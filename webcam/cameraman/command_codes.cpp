/*
 * Maps between message names and numeric codes and decodes incoming payloads. Incoming names are
 * indexed directly by code 0..36, outgoing command names by code minus kFirstAnswerCode, and parse
 * messages by RapidJSON's error code. GetJsonCommanCode parses a payload and then looks up its
 * "command" string in the incoming table to find the code.
 */
#include "webcam/cameraman/command_codes.h"

#include <cstring>
#include <exception>

namespace cameraman {
namespace {

// Built once at program start; indexed by code.
const char* const kIncomingNames[kIncomingNameCount] = {
    "camera_error_notification",
    "camera_general_notification",
    "camera_warning_notification",
    "settings_updated_notification",
    "antilag_triggered_notification",
    "camera_audio_clipped_notification",
    "studio_mode_did_change_notification",
    "pgm_bitrate_did_change_notification",
    "wifi_tester_statistics_notification",
    "wifi_tester_finished_notification",
    "vidora_upload_notification",
    "stream_backup_failed_notification",
    "stream_backup_started_notification",
    "stream_backup_finished_notification",
    "thumbnail_ready_notification",
    "camera_will_shutdown_notification",
    "rtmp_queue_notification",
    "firmware_update_finished_notification",
    "remote_audio_stream_health_notification",
    "network_changed_notification",
    "session_status_notification",
    "streaming_notification",
    "recording_notification",
    "client_should_disconnect_notification",
    "other_clients_disconnected_notification",
    "authorize_result",
    "start_web_session_result",
    "stop_web_session_result",
    "ping_result",
    "set_time_result",
    "get_settings_result",
    "set_settings_result",
    "start_mvtp_session_result",
    "stop_mvtp_session_result",
    "start_composite_session_result",
    "stop_composite_session_result",
    "disconnect_other_clients_result",
};

// Indexed by code - 25.
const char* const kCommandNames[kLastAnswerCode - kFirstAnswerCode + 1] = {
    "authorize",
    "start_web_session",
    "stop_web_session",
    "ping",
    "set_time",
    "get_settings",
    "set_settings",
    "start_mvtp_session",
    "stop_mvtp_session",
    "start_composite_session",
    "stop_composite_session",
    "disconnect_other_clients",
};

// Ordered as RapidJSON's ParseErrorCode values, from kParseErrorNone at 0, so ParseErrorMessage
// can index it directly by the code.
const char* const kParseErrorMessages[] = {
    "No error.",
    "The document is empty.",
    "The document root must not be followed by other values.",
    "Invalid value.",
    "Missing a name for object member.",
    "Missing a colon after a name of object member.",
    "Missing a comma or '}' after an object member.",
    "Missing a comma or ']' after an array element.",
    "Incorrect hex digit after \\u escape in string.",
    "The surrogate pair in string is invalid.",
    "Invalid escape character in string.",
    "Missing a closing quotation mark in string.",
    "Invalid encoding in string.",
    "Number too big to be stored in double.",
    "Miss fraction part in number.",
    "Miss exponent in number.",
    "Terminate parsing due to Handler error.",
    "Unspecific syntax error.",
};

}  // namespace

const char* IncomingName(uint32_t code) {
    // Codes 37 and above, kUnknownCommand included, give an empty string instead of reading past
    // the table.
    return code < kIncomingNameCount ? kIncomingNames[code] : "";
}

QString DefaultCommandName(uint32_t code) {
    // Example: code 28 is an answer code and maps to index 3, "ping"; code 3 or 37 gives an empty
    // QString.
    if (!IsAnswerCode(code))
        return QString();
    return QLatin1String(kCommandNames[code - kFirstAnswerCode]);
}

const char* ParseErrorMessage(int parse_error_code) {
    const int count =
        static_cast<int>(sizeof(kParseErrorMessages) / sizeof(kParseErrorMessages[0]));
    // Any code outside the 18-entry table, negative ones included, gives "Unknown error." instead
    // of an out-of-bounds read.
    if (parse_error_code < 0 || parse_error_code >= count)
        return "Unknown error.";
    return kParseErrorMessages[parse_error_code];
}

bool GetJsonCommanCode(const char* text, rapidjson::Document& document, uint32_t& code,
                       std::string& error) {
    error.clear();
    // Set before parsing, so every failure path leaves code at kUnknownCommand.
    code = kUnknownCommand;
    try {
        // Iterative: the recursive parser's stack depth follows the input's
        // nesting, which the camera (or anything on the network) chooses.
        document.Parse<rapidjson::kParseIterativeFlag>(text);
        // The error text carries the message, the byte offset and the whole payload.
        if (document.HasParseError()) {
            error = std::string("[GetJsonCommanCode]: JSON parse error: ") +
                    ParseErrorMessage(static_cast<int>(document.GetParseError())) + "% (" +
                    std::to_string(document.GetErrorOffset()) + "%)\n" + text + "%";
            return false;
        }
        if (document.IsObject()) {
            const auto member = document.FindMember("command");
            // A missing member, a non-string value and a non-object root all fall through to the
            // same error below.
            if (member != document.MemberEnd() && member->value.IsString()) {
                const char* name = member->value.GetString();
                const size_t length = member->value.GetStringLength();
                for (uint32_t i = 0; i < kIncomingNameCount; ++i) {
                    // Length is compared first, so a name that is only a prefix of a table entry,
                    // or longer than it, never matches; the value's own length is used rather than
                    // a NUL search. Example: "ping_result" matches entry 28.
                    if (std::strlen(kIncomingNames[i]) == length &&
                        std::memcmp(kIncomingNames[i], name, length) == 0) {
                        code = i;
                        return true;
                    }
                }
            }
        }
        error = "Incorrect json: field \"command\" is missing.";
        return false;
    } catch (...) {
        error = "JSON parse error!";
        return false;
    }
}

}  // namespace cameraman

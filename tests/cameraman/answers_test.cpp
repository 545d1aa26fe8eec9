// How answers are judged and read, the error table, camera types and the
// outgoing JSON writer.

#include <gtest/gtest.h>

#include <QString>

#include <limits>
#include <ostream>

#include "webcam/cameraman/answer_parsing.h"
#include "webcam/cameraman/camera_errors.h"
#include "webcam/cameraman/camera_types.h"
#include "webcam/cameraman/json_command.h"

namespace {

using namespace cameraman;

// Parses a JSON literal for a test. A malformed literal fails the calling test through
// EXPECT_FALSE, but the document is still returned, so the case runs on and reports its own
// mismatches too.
rapidjson::Document Parse(const char* text) {
    rapidjson::Document document;
    document.Parse(text);
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// One row of the judging table: the answer text, plus the result, code and description that
// JudgeCommandAnswer must leave in SCameraAnswer.
struct JudgeCase {
    const char* name;
    const char* json;
    bool result;
    uint32_t code;
    const char* description;
};

// Lets gtest print a case by its name in failure output instead of dumping the struct's bytes.
void PrintTo(const JudgeCase& c, std::ostream* out) {
    *out << c.name;
}

class JudgeTest : public testing::TestWithParam<JudgeCase> {};

// Each row checks all three outputs, so a failing case must also carry the expected code and text,
// not just result false.
TEST_P(JudgeTest, SucceedsOnlyWithResultTrueAndCodeZero) {
    const JudgeCase& c = GetParam();
    SCameraAnswer answer;
    JudgeCommandAnswer(Parse(c.json), answer);
    EXPECT_EQ(answer.result, c.result);
    EXPECT_EQ(answer.error_code, c.code);
    EXPECT_EQ(answer.error_description, QString::fromUtf8(c.description));
}

// The rows show the rule: success needs result true and integer code 0 together. True with code 5
// fails but keeps the camera's code and text. False with code 0, a string code or a missing result
// all become code 31 with its table text, dropping the camera's "nope". A missing description only
// gives an empty text. Case names double as test names, so they stay letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, JudgeTest,
    testing::Values(
        JudgeCase{"success", R"({"error_code":0,"error_description":"","result":true})", true, 0,
                  ""},
        JudgeCase{"result_true_with_code",
                  R"({"error_code":5,"error_description":"Incorrect password","result":true})",
                  false, 5, "Incorrect password"},
        JudgeCase{"result_false_without_code",
                  R"({"error_code":0,"error_description":"nope","result":false})", false, 31,
                  "Invalid command syntax."},
        JudgeCase{"no_description_success", R"({"error_code":0,"result":true})", true, 0, ""},
        JudgeCase{"no_description_failure", R"({"error_code":7,"result":false})", false, 7, ""},
        JudgeCase{"code_not_an_integer", R"({"error_code":"0","result":true})", false, 31,
                  "Invalid command syntax."},
        JudgeCase{"result_missing", R"({"error_code":0,"error_description":""})", false, 31,
                  "Invalid command syntax."}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return info.param.name; });

// Only codes 1 and 22 (In use) and 23 (Busy) replace the camera's description. Any other code,
// such as 5 or 7, passes the description through, even when it is empty.
TEST(DisconnectionTextTest, BusyAndInUseReplaceTheCamerasText) {
    const struct {
        uint32_t code;
        const char* description;
        const char* text;
    } cases[] = {{1, "x", "In use"},
                 {22, "x", "In use"},
                 {23, "x", "Busy"},
                 {5, "Incorrect password", "Incorrect password"},
                 {7, "", ""}};
    for (const auto& c : cases) {
        SCameraAnswer answer;
        answer.result = false;
        answer.error_code = c.code;
        answer.error_description = QString::fromUtf8(c.description);
        EXPECT_EQ(DisconnectionText(answer), QString::fromUtf8(c.text)) << c.code;
    }
}

// The timescale keeps all 64 bits: the largest uint64 goes through unchanged.
TEST(WebSessionAnswerTest, ReadsPortsAndTimescale) {
    SWebSessionAnswer out;
    ASSERT_TRUE(ReadWebSessionAnswer(
        Parse(R"({"sync_timescale":18446744073709551615,"sync_camera_port":9013,)"
              R"("mvtp_pgm_port":9100})"),
        out));
    EXPECT_EQ(out.start_timestamp, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(out.sync_port, 9013);
    EXPECT_EQ(out.mvtp_pgm_port, 9100);

    // mvtp_pgm_port is optional. Absent, a string or a negative number each give 9012 and the read
    // still succeeds. Because out is reused, each case overwrites the earlier 9100, so the default
    // is written and not left over.
    const char* default_port[] = {
        R"({"sync_timescale":1,"sync_camera_port":2})",
        R"({"sync_timescale":1,"sync_camera_port":2,"mvtp_pgm_port":"9"})",
        R"({"sync_timescale":1,"sync_camera_port":2,"mvtp_pgm_port":-1})"};
    for (const char* json : default_port) {
        ASSERT_TRUE(ReadWebSessionAnswer(Parse(json), out)) << json;
        EXPECT_EQ(out.mvtp_pgm_port, 9012) << json;
    }

    // sync_timescale and sync_camera_port are required. Missing either, a negative timescale or a
    // string port makes the read return false.
    const char* failing[] = {R"({"sync_camera_port":2})", R"({"sync_timescale":1})",
                             R"({"sync_timescale":-1,"sync_camera_port":2})",
                             R"({"sync_timescale":1,"sync_camera_port":"2"})",
                             // A port that does not fit is not cut to another port.
                             R"({"sync_timescale":1,"sync_camera_port":75536})"};
    for (const char* json : failing)
        EXPECT_FALSE(ReadWebSessionAnswer(Parse(json), out)) << json;
}

TEST(WebSessionAnswerTest, ActualEncoderMustBeAKnownType) {
    // The test expects 0 and 2 back. 4, -1, a string or no member give nullopt, never a clamped or
    // converted value.
    EXPECT_EQ(ReadActualEncType(Parse(R"({"actual_enc_type":2})")), 2);
    EXPECT_EQ(ReadActualEncType(Parse(R"({"actual_enc_type":0})")), 0);
    EXPECT_EQ(ReadActualEncType(Parse(R"({"actual_enc_type":4})")), std::nullopt);
    EXPECT_EQ(ReadActualEncType(Parse(R"({"actual_enc_type":-1})")), std::nullopt);
    EXPECT_EQ(ReadActualEncType(Parse(R"({"actual_enc_type":"2"})")), std::nullopt);
    EXPECT_EQ(ReadActualEncType(Parse(R"({})")), std::nullopt);
}

// A get_settings answer of the Orvo kind with one member replaced.
std::string OrvoSettings(const std::string& replace_key = "", const std::string& value = "") {
    // The default members, in the order they are written. Each value is raw JSON text, so strings
    // carry their own quotes, and null, arrays and objects appear as written.
    const std::pair<std::string, std::string> members[] = {
        {"streaming_interface", "1"},
        {"firmware_version", "\"1.2\""},
        {"serial_number", "\"SN002X\""},
        {"recording", "true"},
        {"features", "[7, 2]"},
        {"uvc_mode", "false"},
        {"ndi_mode", "true"},
        {"srt_mode", "null"},
        {"frame_rate", R"({"time_scale":30000,"value":1001})"}};
    std::string json = "{";
    for (const auto& [key, default_value] : members) {
        // When replace_key matches, its value is used instead. The default empty replace_key
        // matches no member, so a call with no arguments gives the full default object.
        const std::string& v = key == replace_key ? value : default_value;
        // An empty value leaves the member out; this is how tests make a member absent, e.g.
        // ("ndi_mode", "") drops ndi_mode.
        if (v.empty())
            continue;  // left out
        // A size above 1 means a member already follows the opening brace, so commas go only
        // between members. After the first member the text is {"streaming_interface":1, and the
        // second member gets a comma.
        if (json.size() > 1)
            json += ",";
        json += "\"" + key + "\":" + v;
    }
    return json + "}";
}

// With the defaults every member parses. features [7, 2] is read as 7, its first element, and the
// frame rate's time_scale and value land in separate fields.
TEST(OrvoSettingsTest, ReadsEveryRequiredMember) {
    SOrvoSettings s;
    ASSERT_TRUE(ReadOrvoSettings(Parse(OrvoSettings().c_str()), s));
    EXPECT_EQ(s.streaming_interface, 1);
    EXPECT_EQ(s.firmware_version, QStringLiteral("1.2"));
    EXPECT_EQ(s.serial_number, QStringLiteral("SN002X"));
    EXPECT_TRUE(s.recording);
    EXPECT_EQ(s.features, 7u);
    EXPECT_FALSE(s.uvc_mode);
    EXPECT_TRUE(s.ndi_mode);
    EXPECT_FALSE(s.srt_mode);  // null counts as off
    EXPECT_EQ(s.frame_rate_time_scale, 30000u);
    EXPECT_EQ(s.frame_rate_value, 1001u);
}

// Mode members are optional: null or absence reads as false. s is reused, so ndi_mode false after
// the second call shows that absence writes false rather than keeping the earlier true. The
// features element keeps the full uint64 range.
TEST(OrvoSettingsTest, ModesMayBeAbsentOrNull) {
    SOrvoSettings s;
    EXPECT_TRUE(ReadOrvoSettings(Parse(OrvoSettings("uvc_mode", "null").c_str()), s));
    EXPECT_FALSE(s.uvc_mode);
    EXPECT_TRUE(ReadOrvoSettings(Parse(OrvoSettings("ndi_mode", "").c_str()), s));
    EXPECT_FALSE(s.ndi_mode);
    EXPECT_TRUE(
        ReadOrvoSettings(Parse(OrvoSettings("features", "[18446744073709551615]").c_str()), s));
    EXPECT_EQ(s.features, std::numeric_limits<uint64_t>::max());
}

// Each row breaks one member by type or by leaving it out; a fresh s per row keeps the rows
// independent. features must be an array with an integer first element. Modes accept only booleans
// or null. frame_rate needs both fields with a non-negative time_scale.
TEST(OrvoSettingsTest, AWrongOrMissingMemberFailsTheAnswer) {
    const std::pair<const char*, const char*> failing[] = {
        {"features", "7"},
        {"features", "[]"},
        {"features", "[\"7\"]"},
        {"uvc_mode", "1"},
        {"srt_mode", "\"off\""},
        {"recording", ""},
        {"recording", "0"},
        {"streaming_interface", "\"1\""},
        {"serial_number", ""},
        {"firmware_version", "12"},
        {"frame_rate", ""},
        {"frame_rate", R"({"time_scale":30000})"},
        {"frame_rate", R"({"time_scale":-1,"value":1001})"}};
    for (const auto& [key, value] : failing) {
        SOrvoSettings s;
        EXPECT_FALSE(ReadOrvoSettings(Parse(OrvoSettings(key, value).c_str()), s))
            << key << "=" << value;
    }
}

// Id and name are required and version is optional. A read without version leaves it empty, and a
// missing id fails the read.
TEST(HubSettingsTest, NamesAreRequiredAndTheVersionIsNot) {
    SHubSettings hub;
    ASSERT_TRUE(ReadDideviveSettings(Parse(R"({"didevive_id":"d1","didevive_name":"Hub"})"), hub));
    EXPECT_EQ(hub.id, QStringLiteral("d1"));
    EXPECT_EQ(hub.name, QStringLiteral("Hub"));
    EXPECT_TRUE(hub.version.isEmpty());
    ASSERT_TRUE(ReadDideviveSettings(
        Parse(R"({"didevive_id":"d1","didevive_name":"Hub","didevive_version":"2.0"})"), hub));
    EXPECT_EQ(hub.version, QStringLiteral("2.0"));
    EXPECT_FALSE(ReadDideviveSettings(Parse(R"({"didevive_name":"Hub"})"), hub));

    ASSERT_TRUE(ReadCorvinSettings(
        Parse(R"({"broadcaster_id":"b","broadcaster_name":"B","broadcaster_version":"9"})"), hub));
    EXPECT_EQ(hub.version, QStringLiteral("test"));
    // A name given as a number fails the second settings reader as well.
    EXPECT_FALSE(ReadCorvinSettings(Parse(R"({"broadcaster_id":"b","broadcaster_name":3})"), hub));
}

// Only members holding JSON booleans are taken. srt_mode false is present and counts for Any(),
// while null and the integer 1 leave both fields empty, so Any() is false.
TEST(ModeUpdateTest, ReadsOnlyThePresentBooleans) {
    const SModeUpdate srt = ReadModeUpdate(Parse(R"({"command":"x","srt_mode":false})"));
    EXPECT_EQ(srt.srt_mode, false);
    EXPECT_FALSE(srt.uvc_mode.has_value());
    EXPECT_FALSE(srt.ndi_mode.has_value());
    EXPECT_TRUE(srt.Any());
    EXPECT_FALSE(ReadModeUpdate(Parse(R"({"ndi_mode":null,"uvc_mode":1})")).Any());
}

// Code 0 gives a null QString, not just an empty one. Codes past the table's end, up to uint32
// max, give the illegal-code text.
TEST(ErrorTextTest, CoversTheTableAndItsEdges) {
    EXPECT_EQ(ErrorText(0), QString());
    EXPECT_EQ(ErrorText(1), QStringLiteral("Someone else already using this camera. Please, "
                                           "disconnect another client and try again."));
    EXPECT_EQ(ErrorText(2), QStringLiteral("Unauthorized"));
    EXPECT_EQ(ErrorText(31), QStringLiteral("Invalid command syntax."));
    EXPECT_EQ(ErrorText(85), QStringLiteral("Battery low. Please charge to 5% and connect an "
                                            "external power source to record in 4K."));
    EXPECT_EQ(ErrorText(89), QStringLiteral("Please, try another encoder type"));
    EXPECT_EQ(ErrorText(102), QStringLiteral("CameraError_UserDeclineRequest"));
    EXPECT_EQ(ErrorText(103), QStringLiteral("Illegal error code"));
    EXPECT_EQ(ErrorText(std::numeric_limits<uint32_t>::max()),
              QStringLiteral("Illegal error code"));
    // Codes inside the table that have no text.
    for (uint32_t empty : {41u, 46u, 47u, 48u, 61u, 86u, 88u}) {
        EXPECT_TRUE(ErrorText(empty).isEmpty()) << empty;
    }
    int non_empty = 0;
    for (uint32_t code = 0; code <= 102; ++code)
        non_empty += ErrorText(code).isEmpty() ? 0 : 1;
    // Codes 0 to 102 are 103 values. Code 0 and the seven listed codes are empty, so 95 carry
    // text. Adding an empty entry, or filling one, changes this count.
    EXPECT_EQ(non_empty, 103 - 8);
}

// Serials are matched case-sensitively: a capitalised variant of a recognised serial maps to 6, as
// do empty, digit-only and unmatched serials.
TEST(CameraTypeTest, SerialNamesTheModel) {
    const struct {
        const char* serial;
        int type;
    } cases[] = {{"SN001000042", 0}, {"xx002yy", 1},  {"AB004", 2},    {"AB200", 3},
                 {"AB003", 6},       {"didevive", 4}, {"corvin-7", 4}, {"broadcaster", 6},
                 {"1234", 6},        {"", 6},         {"Didevive", 6}};
    for (const auto& c : cases) {
        EXPECT_EQ(CameraTypeFromSerial(QString::fromUtf8(c.serial)), c.type) << c.serial;
    }
}

// Types 0 to 5 have names; 6, 9 and -1 all give Unknown. Encoder 0 is none, and 4, past the known
// three, is unknown.
TEST(CameraTypeTest, NamesAndEncoderNames) {
    const char* names[] = {"Orvo", "Orvo Alto", "Orvo Brio", "Orvo Duna", "Didevive", "Corvin"};
    for (int type = 0; type < 6; ++type) {
        EXPECT_EQ(CameraTypeName(type), QString::fromUtf8(names[type]));
    }
    EXPECT_EQ(CameraTypeName(6), QStringLiteral("Unknown"));
    EXPECT_EQ(CameraTypeName(9), QStringLiteral("Unknown"));
    EXPECT_EQ(CameraTypeName(-1), QStringLiteral("Unknown"));
    EXPECT_EQ(EncoderName(1), QStringLiteral("h.264"));
    EXPECT_EQ(EncoderName(2), QStringLiteral("h.265"));
    EXPECT_EQ(EncoderName(3), QStringLiteral("mjpeg"));
    EXPECT_EQ(EncoderName(0), QStringLiteral("none"));
    EXPECT_EQ(EncoderName(4), QStringLiteral("unknown"));
}

// The writer is compact and keeps insertion order after the command member, so the expected bytes
// are compared exactly. Quote and backslash are escaped, the non-ASCII character stays as raw
// UTF-8 bytes, and the largest uint64 is written in full.
TEST(JsonCommandTest, WritesMembersCompactlyInInsertionOrder) {
    const QByteArray json = CJsonCommand(QStringLiteral("set_time"))
                                .AddString("text", QStringLiteral("a\"b\\c é"))
                                .AddBool("flag", false)
                                .AddInt("offset", -3600)
                                .AddUint("big", std::numeric_limits<uint64_t>::max())
                                .AddStringArray("settings", {"uvc_mode", "ndi_mode"})
                                .AddFrameRate("frame_rate", {30000, 1001})
                                .ToJson();
    EXPECT_EQ(json, QByteArray("{\"command\":\"set_time\",\"text\":\"a\\\"b\\\\c \xC3\xA9\","
                               "\"flag\":false,\"offset\":-3600,\"big\":18446744073709551615,"
                               "\"settings\":[\"uvc_mode\",\"ndi_mode\"],"
                               "\"frame_rate\":{\"time_scale\":30000,\"value\":1001}}"));
}

}  // namespace

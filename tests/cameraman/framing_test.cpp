// Control channel framing and message decoding.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QQueue>

#include <ostream>
#include <string>

#include "tests/support/log_capture.h"
#include "webcam/cameraman/command_codes.h"
#include "webcam/cameraman/control_packet.h"

namespace {

using cameraman::ByteStreamSplitter;
using cameraman::CControlStreamReader;

// Builds an 8-byte frame header: the first 4 bytes of `magic`, then `length` most significant byte
// first. Each shift is cast to char, which keeps only its low 8 bits, so a length of 0x1234 is
// written as 00 00 12 34.
QByteArray Header(quint32 length, const char* magic = "CMAN") {
    QByteArray header(magic, 4);
    header.append(static_cast<char>(length >> 24));
    header.append(static_cast<char>(length >> 16));
    header.append(static_cast<char>(length >> 8));
    header.append(static_cast<char>(length));
    return header;
}

// Frames `payload` with the header built above, so the inputs for the splitter and reader do not
// depend on the BuildPacket code under test.
QByteArray Packet(const QByteArray& payload) {
    return Header(static_cast<quint32>(payload.size())) + payload;
}

// Runs the splitter once over the whole buffer into an empty queue, then copies the queue into a
// list so that EXPECT_EQ can compare it with a case's expected payloads in order.
QList<QByteArray> Split(const QByteArray& buffer) {
    QQueue<QByteArray> queue;
    ByteStreamSplitter(buffer, queue);
    return QList<QByteArray>(queue.begin(), queue.end());
}

TEST(BuildPacketTest, PrefixesMagicAndBigEndianLength) {
    // The payload "{}" is 2 bytes long, so the length field reads 00 00 00 02 and the payload
    // follows the header directly.
    constexpr unsigned char kExpected[] = {'C', 'M', 'A', 'N', 0x00, 0x00, 0x00, 0x02, '{', '}'};
    EXPECT_EQ(cameraman::BuildPacket("{}"),
              QByteArray(reinterpret_cast<const char*>(kExpected), sizeof(kExpected)));

    // A payload of 0x1234 (4660) bytes sets the two low bytes of the length field, which shows
    // their order; the packet is the payload plus the 8-byte header.
    const QByteArray big = cameraman::BuildPacket(QByteArray(0x1234, 'x'));
    ASSERT_EQ(big.size(), 0x1234 + 8);
    EXPECT_EQ(big.left(8), QByteArray("CMAN\x00\x00\x12\x34", 8));
    // An empty payload still gets a full header, with a length of zero.
    EXPECT_EQ(cameraman::BuildPacket(QByteArray()), QByteArray("CMAN\x00\x00\x00\x00", 8));
}

// One row of the splitter table: a raw buffer, the payloads expected in order, and the single log
// line expected.
struct SplitCase {
    const char* name;
    QByteArray buffer;
    QList<QByteArray> payloads;
    const char* log_line;  // nullptr: nothing logged
};

// Makes gtest print only the case name when a case fails, instead of dumping the byte buffers.
void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.name;
}

class SplitterTest : public testing::TestWithParam<SplitCase> {};

// Each case checks two things: the payloads that are queued, and that the log holds exactly the
// expected line or nothing at all.
TEST_P(SplitterTest, QueuesWholePayloadsInOrder) {
    const SplitCase& c = GetParam();
    // The capture is created before the split runs, so any line the splitter logs for this case
    // lands in it.
    orvo_test::LogCapture log;
    EXPECT_EQ(Split(c.buffer), c.payloads);
    if (c.log_line == nullptr) {
        EXPECT_TRUE(log.Lines().empty());
    } else {
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.log_line});
    }
}

// After a whole packet, either 5 leftover bytes or a header claiming 100 bytes with only 4 present
// is left unqueued and unlogged. A bad magic ends the split, so the valid packet after it is never
// reached. Header(0) plus one byte yields one empty payload, while Header(0) alone and "JUNK1234"
// yield nothing and log nothing: a buffer of 8 bytes or fewer is not even checked for magic. In
// the last case, 0xFFFFFFF8 plus the 8 header bytes is exactly 2^32. The test names come from
// `name`, so each must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Buffers, SplitterTest,
    testing::Values(
        SplitCase{"two_packets", Packet("{\"a\":1}") + Packet("{}"), {"{\"a\":1}", "{}"}, nullptr},
        SplitCase{
            "packet_then_five_bytes", Packet("{}") + Packet("{\"b\":2}").left(5), {"{}"}, nullptr},
        SplitCase{
            "packet_then_truncated_one", Packet("{}") + Header(100) + "{\"c\"", {"{}"}, nullptr},
        SplitCase{"bad_magic_first",
                  QByteArray("JUNKJUNKJUNK") + Packet("{}"),
                  {},
                  "[ByteStreamSplitter]: Invalid packet magic '1263424842' !"},
        SplitCase{"bad_magic_after_packet",
                  Packet("{}") + "XMAN" + Packet("{}"),
                  {"{}"},
                  "[ByteStreamSplitter]: Invalid packet magic '1312902488' !"},
        SplitCase{"empty_payload_then_one_byte", Header(0) + "x", {QByteArray()}, nullptr},
        SplitCase{"lone_empty_packet_is_too_short", Header(0), {}, nullptr},
        SplitCase{"eight_bytes_or_fewer_ignored", QByteArray("JUNK1234"), {}, nullptr},
        // Regression: a length near 4 GiB once wrapped a 32-bit position back
        // to the start of the buffer.
        SplitCase{
            "length_near_4gib_ends_the_split", Header(0xFFFFFFF8u) + Packet("{}"), {}, nullptr}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(ControlStreamReaderTest, KeepsAnIncompletePacketForTheNextRead) {
    CControlStreamReader reader;
    QQueue<QByteArray> out;
    // The payload is 25 bytes, so `first` is 33 bytes long and `second` is 10, which makes
    // `stream` 43 bytes.
    const QByteArray first = Packet("{\"command\":\"ping_result\"}");
    const QByteArray second = Packet("{}");
    const QByteArray stream = first + second;

    // Three bytes are not yet a full magic, so nothing can be decided.
    reader.Append(stream.left(3), out);
    // Bytes 3 to 12 complete the 8-byte header and add 5 payload bytes; the payload is still 20
    // bytes short.
    reader.Append(stream.mid(3, 10), out);
    EXPECT_TRUE(out.isEmpty());
    // Bytes 13 to 34 hold the last 20 payload bytes of `first` plus the first 2 header bytes of
    // `second`.
    reader.Append(stream.mid(13, first.size() - 13 + 2), out);
    EXPECT_EQ(out, QList<QByteArray>({"{\"command\":\"ping_result\"}"}));
    // The 2 bytes of the next header are kept, not dropped, until more data arrives.
    EXPECT_EQ(reader.PendingBytes(), 2);
    // The remaining 8 bytes complete the 10-byte packet, so nothing is left buffered.
    reader.Append(stream.mid(first.size() + 2), out);
    EXPECT_EQ(out.size(), 2);
    EXPECT_EQ(out.last(), QByteArray("{}"));
    EXPECT_EQ(reader.PendingBytes(), 0);
}

// Feeding one byte per call forces the reader to carry a partial magic, a partial length and a
// partial payload across calls. The empty packet in the middle must still come out as an empty
// payload.
TEST(ControlStreamReaderTest, ByteByByteYieldsTheSamePayloads) {
    CControlStreamReader reader;
    QQueue<QByteArray> out;
    const QByteArray stream = Packet("{\"x\":\"y\"}") + Header(0) + Packet("[]");
    for (char byte : stream)
        reader.Append(QByteArray(1, byte), out);
    EXPECT_EQ(out, QList<QByteArray>({"{\"x\":\"y\"}", QByteArray(), "[]"}));
}

TEST(ControlStreamReaderTest, BadMagicOrOversizedLengthDropsWhatIsPending) {
    orvo_test::LogCapture log;
    CControlStreamReader reader;
    QQueue<QByteArray> out;
    // The 4 junk bytes are read as the next header's magic. That header is rejected, and
    // everything buffered behind it is discarded, including the valid second packet, so only one
    // payload is queued.
    reader.Append(Packet("{}") + "JUNK" + Packet("{}"), out);
    EXPECT_EQ(out.size(), 1);
    EXPECT_EQ(reader.PendingBytes(), 0);
    EXPECT_TRUE(log.Contains("[ByteStreamSplitter]: Invalid packet magic '1263424842' !"));

    out.clear();
    // A length one past kMaxPayloadBytes is rejected as soon as the header is read; the 2 bytes
    // after it are dropped, not kept.
    reader.Append(Header(CControlStreamReader::kMaxPayloadBytes + 1) + "{}", out);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(reader.PendingBytes(), 0);
    // The stream is clean again afterwards.
    reader.Append(Packet("{}"), out);
    // After a drop, the reader starts again at a header boundary, so a new packet decodes
    // normally.
    EXPECT_EQ(out, QList<QByteArray>({"{}"}));
}

// One decoding case: the input text, the expected return value, and the values expected in `code`
// and `error` afterwards.
struct DecodeCase {
    const char* name;
    const char* text;
    bool ok;
    uint32_t code;
    std::string error;
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

class GetJsonCommanCodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(GetJsonCommanCodeTest, FindsTheCodeOrSaysWhy) {
    const DecodeCase& c = GetParam();
    rapidjson::Document document;
    // Both outputs are pre-filled with values no case expects, so each case shows what the
    // function writes. In every case below, a failure leaves 37 in `code`, and a success clears
    // `error`.
    uint32_t code = 99;
    std::string error = "stale";
    EXPECT_EQ(cameraman::GetJsonCommanCode(c.text, document, code, error), c.ok);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(error, c.error);
}

// The table below also gives this text when "command" is present but not a known answer name, is
// not a string, or when the root is not an object.
const std::string kMissingCommand = "Incorrect json: field \"command\" is missing.";

// Names match case-sensitively, and only answer names are accepted: "ping_result" gives 28, while
// the outgoing "ping" fails. "command" need not be the first field. Parse failures report the
// parser's message, the offset in parentheses and the input after a newline, spelled exactly as
// below; for "{} 1" the offset 3 points at the trailing 1.
INSTANTIATE_TEST_SUITE_P(
    Payloads, GetJsonCommanCodeTest,
    testing::Values(
        DecodeCase{"ping_result", "{\"command\":\"ping_result\"}", true, 28, ""},
        DecodeCase{"first_notification", "{\"command\":\"camera_error_notification\"}", true, 0,
                   ""},
        DecodeCase{"last_answer", "{\"x\":1,\"command\":\"disconnect_other_clients_result\"}", true,
                   36, ""},
        DecodeCase{"other_letter_case", "{\"command\":\"Ping_Result\"}", false, 37,
                   kMissingCommand},
        DecodeCase{"outgoing_name", "{\"command\":\"ping\"}", false, 37, kMissingCommand},
        DecodeCase{"command_not_a_string", "{\"command\":28}", false, 37, kMissingCommand},
        DecodeCase{"no_command", "{\"result\":true}", false, 37, kMissingCommand},
        DecodeCase{"not_an_object", "[\"ping_result\"]", false, 37, kMissingCommand},
        DecodeCase{"not_json", "not json", false, 37,
                   "[GetJsonCommanCode]: JSON parse error: Invalid value.% (1%)\nnot json%"},
        DecodeCase{"empty", "", false, 37,
                   "[GetJsonCommanCode]: JSON parse error: The document is empty.% (0%)\n%"},
        DecodeCase{"trailing_value", "{} 1", false, 37,
                   "[GetJsonCommanCode]: JSON parse error: The document root must not be "
                   "followed by other values.% (3%)\n{} 1%"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(GetJsonCommanCodeDepthTest, DeepNestingIsParsedWithoutRecursion) {
    // Far deeper than a thread's stack would take with a recursive parser.
    const int depth = 200000;
    // 200000 opening brackets followed by 200000 closing ones make valid nested empty arrays,
    // 400000 characters in all.
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    rapidjson::Document document;
    uint32_t code = 0;
    std::string error;
    // The parse succeeds but the root is an array, so the outcome is the missing-command text.
    // Reaching it shows that the whole depth was parsed.
    EXPECT_FALSE(cameraman::GetJsonCommanCode(nested.c_str(), document, code, error));
    EXPECT_EQ(error, kMissingCommand);

    // The same nesting, placed as the value of an extra field, must not stop the command from
    // being found.
    const std::string answer = "{\"command\":\"ping_result\",\"x\":" + nested + "}";
    rapidjson::Document answer_document;
    EXPECT_TRUE(cameraman::GetJsonCommanCode(answer.c_str(), answer_document, code, error));
    EXPECT_EQ(code, 28u);
}

TEST(CommandNamesTest, TablesMapCodesBothWays) {
    // Codes 25 to 36 have outgoing names; 24 and 37, just outside that range, give an empty
    // string.
    EXPECT_EQ(cameraman::DefaultCommandName(25), QStringLiteral("authorize"));
    EXPECT_EQ(cameraman::DefaultCommandName(30), QStringLiteral("get_settings"));
    EXPECT_EQ(cameraman::DefaultCommandName(36), QStringLiteral("disconnect_other_clients"));
    EXPECT_TRUE(cameraman::DefaultCommandName(24).isEmpty());
    EXPECT_TRUE(cameraman::DefaultCommandName(37).isEmpty());
    // Every answer is its command's name with "_result".
    for (uint32_t code = 25; code <= 36; ++code) {
        EXPECT_EQ(QLatin1String(cameraman::IncomingName(code)),
                  cameraman::DefaultCommandName(code) + QStringLiteral("_result"))
            << code;
    }
    EXPECT_STREQ(cameraman::IncomingName(37), "");
    // These follow RapidJSON's ParseErrorCode numbering, where 17 is
    // kParseErrorUnspecificSyntaxError. The code one past it gets the fallback text.
    EXPECT_STREQ(cameraman::ParseErrorMessage(17), "Unspecific syntax error.");
    EXPECT_STREQ(cameraman::ParseErrorMessage(18), "Unknown error.");
}

}  // namespace

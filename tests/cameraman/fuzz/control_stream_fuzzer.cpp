// Bytes as they come from a camera's TLS stream: split by the packet
// splitter and by the reader (in two reads), then every payload decoded and
// read by each answer reader.

#include <QByteArray>
#include <QQueue>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <string>

#include "webcam/cameraman/answer_parsing.h"
#include "webcam/cameraman/command_codes.h"
#include "webcam/cameraman/control_packet.h"

namespace {

// The readers write debug lines for failed answers; a fuzzing run makes
// millions of them.
void DropMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

void ReadPayload(const QByteArray& payload) {
    rapidjson::Document document;
    uint32_t code = 0;
    std::string error;
    if (!cameraman::GetJsonCommanCode(payload.constData(), document, code, error))
        return;
    cameraman::SCameraAnswer answer;
    cameraman::JudgeCommandAnswer(document, answer);
    (void)cameraman::DisconnectionText(answer);
    cameraman::SWebSessionAnswer session;
    (void)cameraman::ReadWebSessionAnswer(document, session);
    (void)cameraman::ReadActualEncType(document);
    (void)cameraman::ReadProtocolVersion(document);
    cameraman::SOrvoSettings settings;
    (void)cameraman::ReadOrvoSettings(document, settings);
    cameraman::SHubSettings hub;
    (void)cameraman::ReadDideviveSettings(document, hub);
    (void)cameraman::ReadCorvinSettings(document, hub);
    (void)cameraman::ReadModeUpdate(document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        qInstallMessageHandler(DropMessages);
        return true;
    }();
    (void)quiet;

    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QQueue<QByteArray> split;
    cameraman::ByteStreamSplitter(bytes, split);

    QQueue<QByteArray> read;
    cameraman::CControlStreamReader reader;
    const qsizetype half = bytes.size() / 2;
    reader.Append(bytes.left(half), read);
    reader.Append(bytes.mid(half), read);

    for (const QByteArray& payload : split)
        ReadPayload(payload);
    for (const QByteArray& payload : read)
        ReadPayload(payload);
    return 0;
}

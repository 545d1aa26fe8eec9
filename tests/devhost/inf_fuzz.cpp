// Fuzz target for the INF reader: any local user can name a file of their own
// for the service to read. The input is the file's content.

#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "orvo-devhost/service/inf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const devhost::InfDocument inf = devhost::InfDocument::Parse(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    for (const char* hardware_id : {"orvovideocamera", "Root\\orvo_componentized_audio", "x"}) {
        devhost::InfDriver driver;
        QString why;
        devhost::MatchInfDriver(inf, QString::fromLatin1(hardware_id), &driver, &why);
    }
    return 0;
}

/*
 * Builds one event and its fields as a single JSON object with rapidjson and writes it to the
 * printer's stream as one line.
 */
#include "tools/probe/event_printer.h"

#include <cmath>

#include "webcam/cameraman/rapidjson.h"

namespace probe {

void EventPrinter::Print(const char* event, std::initializer_list<JsonField> fields) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("event");
    writer.String(event);
    for (const JsonField& field : fields) {
        writer.Key(field.key);
        // The variant's active alternative picks the JSON type; unsigned values go through Uint64
        // so values above the int64 range keep their value.
        if (const auto* i = std::get_if<int64_t>(&field.value)) {
            writer.Int64(*i);
        } else if (const auto* u = std::get_if<uint64_t>(&field.value)) {
            writer.Uint64(*u);
        } else if (const auto* b = std::get_if<bool>(&field.value)) {
            writer.Bool(*b);
        } else if (const auto* d = std::get_if<double>(&field.value)) {
            if (std::isfinite(*d))
                writer.Double(*d);
            else
                writer.Null();
        } else {
            // The string is passed with its UTF-8 byte length, so text with embedded NUL
            // characters is not cut short.
            const QByteArray utf8 = std::get<QString>(field.value).toUtf8();
            writer.String(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()));
        }
    }
    writer.EndObject();
    // Only the output is locked: the line is built outside the lock, and writing, newline and
    // flush inside it keep each line whole.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(buffer.GetString(), 1, buffer.GetSize(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

}  // namespace probe

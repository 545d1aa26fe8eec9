/*
 * Builds one command object in a RapidJSON document and writes it out. The constructor makes the
 * object and adds "command". Each Add method appends one member and returns the builder for
 * chaining, and ToJson serialises the result. Member names are kept as references to the caller's
 * strings, while string values are copied into the document's allocator.
 */
#include "webcam/cameraman/json_command.h"

#include "webcam/cameraman/rapidjson.h"

namespace cameraman {
namespace {

rapidjson::Value StringValue(const QString& text, rapidjson::Document::AllocatorType& allocator) {
    // The UTF-8 bytes are copied into the allocator with an explicit length, so the temporary
    // QByteArray can go and an embedded NUL is kept.
    const QByteArray utf8 = text.toUtf8();
    return rapidjson::Value(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()),
                            allocator);
}

}  // namespace

CJsonCommand::CJsonCommand(const QString& command_name) {
    // Must come before any member is added, since AddMember needs an object.
    document_.SetObject();
    AddString("command", command_name);
}

CJsonCommand& CJsonCommand::AddString(const char* name, const QString& value) {
    auto& allocator = document_.GetAllocator();
    // StringRef keeps only the pointer, so name must outlive the document.
    document_.AddMember(rapidjson::StringRef(name), StringValue(value, allocator), allocator);
    return *this;
}

CJsonCommand& CJsonCommand::AddBool(const char* name, bool value) {
    document_.AddMember(rapidjson::StringRef(name), rapidjson::Value(value),
                        document_.GetAllocator());
    return *this;
}

CJsonCommand& CJsonCommand::AddInt(const char* name, int64_t value) {
    document_.AddMember(rapidjson::StringRef(name), rapidjson::Value(value),
                        document_.GetAllocator());
    return *this;
}

CJsonCommand& CJsonCommand::AddUint(const char* name, uint64_t value) {
    document_.AddMember(rapidjson::StringRef(name), rapidjson::Value(value),
                        document_.GetAllocator());
    return *this;
}

CJsonCommand& CJsonCommand::AddStringArray(const char* name,
                                           std::initializer_list<const char*> values) {
    auto& allocator = document_.GetAllocator();
    rapidjson::Value array(rapidjson::kArrayType);
    for (const char* value : values)
        array.PushBack(rapidjson::StringRef(value), allocator);
    // AddMember moves the array into the document and leaves the local value null.
    document_.AddMember(rapidjson::StringRef(name), array, allocator);
    return *this;
}

CJsonCommand& CJsonCommand::AddFrameRate(const char* name, const SVideoFrameRate& frame_rate) {
    auto& allocator = document_.GetAllocator();
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("time_scale", rapidjson::Value(frame_rate.time_scale), allocator);
    object.AddMember("value", rapidjson::Value(frame_rate.value), allocator);
    document_.AddMember(rapidjson::StringRef(name), object, allocator);
    return *this;
}

QByteArray CJsonCommand::ToJson() const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document_.Accept(writer);
    // The size is passed explicitly, so the payload carries no trailing NUL, matching the packet
    // format.
    return QByteArray(buffer.GetString(), static_cast<qsizetype>(buffer.GetSize()));
}

}  // namespace cameraman

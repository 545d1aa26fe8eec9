#pragma once
// Base of the media library's objects that log: it owns their log name, the
// first word of each of their lines ("MVTP:UDPReceiver").

#include <string>

class ILogEntity {
public:
    // Log name: at most 64 characters of `prefix`, ":", then as much of
    // `class_word` as fits into 64 minus the characters the prefix used.
    ILogEntity(const std::string& prefix, const std::string& class_word);
    virtual ~ILogEntity() = default;

    ILogEntity(const ILogEntity&) = delete;
    ILogEntity& operator=(const ILogEntity&) = delete;

    const std::string& logName() const { return log_name_; }
    const std::string& logPrefix() const { return prefix_; }

private:
    std::string log_name_;
    std::string prefix_;
};

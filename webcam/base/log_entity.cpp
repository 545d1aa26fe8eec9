/*
 * Builds the log name from a prefix, a colon and the class word, with prefix and class word
 * together capped at 64 characters.
 */
#include "webcam/base/log_entity.h"

#include <algorithm>

namespace {
constexpr size_t kMaxNameChars = 64;
}

ILogEntity::ILogEntity(const std::string& prefix, const std::string& class_word) : prefix_(prefix) {
    const size_t prefix_chars = std::min(prefix.size(), kMaxNameChars);
    log_name_ = prefix.substr(0, prefix_chars);
    log_name_ += ':';
    // With a 70-character prefix, 64 characters are kept and the class word gets 0 characters.
    log_name_ += class_word.substr(0, kMaxNameChars - prefix_chars);
}

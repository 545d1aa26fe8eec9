#pragma once
// One resolved address: an entry of a getaddrinfo result, kept by shared
// ownership once a socket has chosen it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"

class AddrInfo {
public:
    // `extra_text` and `extra_value` are the creator's; the transport does not use them.
    AddrInfo(const platform::net::ResolvedAddress& entry, std::string extra_text = {},
             uint32_t extra_value = 0);

    int32_t flags() const { return flags_; }
    int32_t family() const { return family_; }  // platform::net::kAfInet / kAfInet6
    int32_t socketType() const { return socket_type_; }
    int32_t protocol() const { return protocol_; }
    uint32_t addressLength() const { return static_cast<uint32_t>(address_.size()); }
    const std::vector<uint8_t>& address() const { return address_; }
    // Numeric text of the address; empty for a family other than IPv4/IPv6.
    const std::string& text() const { return text_; }
    const std::string& extraText() const { return extra_text_; }
    uint32_t extraValue() const { return extra_value_; }

private:
    int32_t flags_ = 0;
    int32_t family_ = 0;
    int32_t socket_type_ = 0;
    int32_t protocol_ = 0;
    std::vector<uint8_t> address_;
    std::string text_;
    std::string extra_text_;
    uint32_t extra_value_ = 0;
};

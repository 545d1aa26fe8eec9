/*
 * Copies every field of one resolved entry into an AddrInfo and renders the address's numeric text
 * once, at construction.
 */
#include "webcam/transport/addr_info.h"

#include <utility>

AddrInfo::AddrInfo(const platform::net::ResolvedAddress& entry, std::string extra_text,
                   uint32_t extra_value)
    : flags_(entry.flags),
      family_(entry.family),
      socket_type_(entry.socket_type),
      protocol_(entry.protocol),
      address_(entry.address),
      text_(platform::net::AddressText(entry.address.data(), entry.address.size())),
      extra_text_(std::move(extra_text)),
      extra_value_(extra_value) {}

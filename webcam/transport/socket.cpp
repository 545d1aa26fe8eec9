/*
 * Wraps a platform socket descriptor with numeric-only resolution, binding, connecting and option
 * setting, and records each failure's errno or resolver code with its text. createDescriptor
 * resolves the host once and caches the first entry whose family can open a socket. Later calls
 * reuse that family: the descriptor is opened with it and connect restricts its lookup to it.
 * Binding and connecting try entries in order and stop at the first success, and IPv6 entries take
 * scope identifiers from the address-to-interface tables that setInterfaceName fills. UDPSocket
 * instead opens a fresh descriptor on each connectTo.
 */
#include "webcam/transport/socket.h"

#include <string>
#include <utility>

#include "webcam/base/library_log.h"

namespace net = platform::net;
using transport::kLogError;
using transport::LibraryLog;

Socket::Socket(std::string host, int32_t socket_type, int32_t protocol, uint16_t port)
    : socket_type_(socket_type), protocol_(protocol), host_(std::move(host)), port_(port) {}

Socket::~Socket() {
    close();
}

// Closes the old descriptor only when it is open and differs, so handing in the current descriptor
// again does not close it.
void Socket::SetDescriptor(int32_t fd) {
    if (fd_ >= 0 && fd_ != fd)
        net::CloseSocket(fd_);
    fd_ = fd;
}

void Socket::SetError(int err) {
    last_error_ = err;
    last_error_text_ = net::ErrorText(err);
}

// Closes only an open descriptor and then marks it -1, so a second call, such as the one from the
// destructor, does nothing.
void Socket::close() {
    if (fd_ >= 0)
        net::CloseSocket(fd_);
    fd_ = -1;
}

bool Socket::createDescriptor() {
    if (fd_ >= 0)
        return false;
    // A cached address skips resolution. An empty host also skips it and leads to the IPv6
    // fallback below.
    if (!resolved_ && !host_.empty()) {
        // The port travels as text, so it is never "empty": the host decides.
        net::ResolveHints hints;
        hints.flags = net::kAiNumericHost | net::kAiNumericServ;
        hints.family = net::kAfUnspec;
        hints.socket_type = socket_type_;
        hints.protocol = protocol_;
        std::vector<net::ResolvedAddress> entries;
        const std::string service = std::to_string(port_);
        const int rc = net::Resolve(host_.c_str(), service.c_str(), &hints, &entries);
        if (rc != 0) {
            last_error_ = rc;
            last_error_text_ = net::ResolveErrorText(rc);
            LibraryLog(kLogError,
                       "Socket::Failed to createDescriptor():getaddrinfo() socket: %d - %s", rc,
                       last_error_text_.c_str());
            return false;
        }
        // Each entry is probed by opening a socket of its family and closing it at once, and the
        // first that opens is cached. Probe failures are logged but do not fail the call, which
        // then opens with the fallback family.
        for (const auto& entry : entries) {
            int err = 0;
            const int probe =
                net::OpenSocket(entry.family, entry.socket_type, entry.protocol, &err);
            if (probe < 0) {
                SetError(err);
                LibraryLog(kLogError, "Failed to createDescriptor %d - %s", err,
                           last_error_text_.c_str());
                continue;
            }
            net::CloseSocket(probe);
            resolved_ = std::make_shared<const AddrInfo>(entry);
            break;
        }
    }
    // Without a cached address (empty host, or every probe failed) the descriptor is opened as
    // IPv6.
    const int32_t family = resolved_ ? resolved_->family() : net::kAfInet6;
    int err = 0;
    const int fd = net::OpenSocket(family, socket_type_, protocol_, &err);
    if (fd < 0) {
        SetError(err);
        LibraryLog(kLogError, "Failed to createDescriptor %d - %s", err, last_error_text_.c_str());
        return false;
    }
    fd_ = fd;
    return true;
}

bool Socket::BindAddress(const net::SocketAddress& address) {
    int err = 0;
    if (net::Bind(fd_, address, &err))
        return true;
    SetError(err);
    LibraryLog(kLogError, "Failed to bind local socket %d - %s", err, last_error_text_.c_str());
    return false;
}

// Binding to port 0 lets the system choose the port, which is then read back from the bound local
// address; a null bound_port still binds.
bool Socket::bindSocket(const std::string& local_address, uint16_t* bound_port) {
    if (fd_ < 0) {
        SetError(net::kErrBadDescriptor);
        return false;
    }
    std::vector<net::ResolvedAddress> entries;
    // No hints and no service, so every family the resolver returns is considered; non-IP entries
    // are filtered out below.
    const int rc = net::Resolve(local_address.c_str(), nullptr, nullptr, &entries);
    if (rc != 0) {
        last_error_ = rc;
        last_error_text_ = net::ResolveErrorText(rc);
        LibraryLog(kLogError, "Failed to bind local socket %d - %s", rc, last_error_text_.c_str());
        return false;
    }
    bool bound = false;
    for (const auto& entry : entries) {
        if (entry.family != net::kAfInet && entry.family != net::kAfInet6)
            continue;
        net::SocketAddress address;
        if (!net::CopyAddress(entry.address.data(), entry.address.size(), &address))
            continue;
        net::SetAddressPort(&address, 0);
        // The first entry that binds ends the search. A failing bind leaves its error in
        // last_error_, and the next entry is tried.
        if (BindAddress(address)) {
            bound = true;
            break;
        }
    }
    if (!bound)
        return false;
    net::SocketAddress local;
    int err = 0;
    if (!net::LocalAddress(fd_, &local, &err)) {
        SetError(err);
        return false;
    }
    if (bound_port != nullptr)
        *bound_port = net::AddressPort(local);
    return true;
}

bool Socket::bindSocket(const std::string& local_address, uint16_t port) {
    if (fd_ < 0) {
        SetError(net::kErrBadDescriptor);
        return false;
    }
    net::ResolveHints hints;
    // Numeric service only, with entries limited to configured address families and IPv4-mapped
    // IPv6 addresses allowed.
    hints.flags = net::kAiNumericServ | net::kAiAddrConfig | net::kAiV4Mapped;
    hints.socket_type = socket_type_;
    hints.protocol = protocol_;
    std::vector<net::ResolvedAddress> entries;
    const std::string service = std::to_string(port);
    const int rc = net::Resolve(local_address.c_str(), service.c_str(), &hints, &entries);
    if (rc != 0) {
        last_error_ = rc;
        last_error_text_ = net::ResolveErrorText(rc);
        LibraryLog(kLogError, "Failed to bind local socket %d - %s", rc, last_error_text_.c_str());
        return false;
    }
    for (const auto& entry : entries) {
        if (entry.family != net::kAfInet && entry.family != net::kAfInet6)
            continue;
        net::SocketAddress address;
        if (!net::CopyAddress(entry.address.data(), entry.address.size(), &address))
            continue;
        net::SetAddressPort(&address, port);
        // An IPv6 bind needs a scope identifier from the interface registered under the same
        // address text. Without one, the entry is skipped with a no-device error and the next is
        // tried.
        if (entry.family == net::kAfInet6) {
            const std::string* name = InterfaceFor(local_address);
            if (name == nullptr) {
                SetError(net::kErrNoDevice);
                LibraryLog(kLogError, "Failed to bind local socket %d - %s", last_error_,
                           last_error_text_.c_str());
                continue;
            }
            net::SetAddressScopeId(&address, net::InterfaceIndex(*name));
        }
        if (BindAddress(address))
            return true;
    }
    return false;
}

bool Socket::connect(const std::string& remote_host, uint16_t port,
                     const std::string& interface_name) {
    if (fd_ < 0) {
        SetError(net::kErrBadDescriptor);
        return false;
    }
    net::ResolveHints hints;
    hints.flags = net::kAiNumericServ | net::kAiAddrConfig | net::kAiV4Mapped;
    // The lookup is limited to the family the descriptor was opened with, so each returned address
    // matches it. Before any resolution, any family is accepted.
    hints.family = resolved_ ? resolved_->family() : net::kAfUnspec;
    hints.socket_type = socket_type_;
    hints.protocol = protocol_;
    std::vector<net::ResolvedAddress> entries;
    const std::string service = std::to_string(port);
    const int rc = net::Resolve(remote_host.c_str(), service.c_str(), &hints, &entries);
    if (rc != 0) {
        last_error_ = rc;
        last_error_text_ = net::ResolveErrorText(rc);
        const std::string line = "Failed to resolve remote host " + remote_host +
                                 " with error:" + std::to_string(rc) + " - " + last_error_text_;
        LibraryLog(kLogError, "%s", line.c_str());
        return false;
    }
    for (const auto& entry : entries) {
        net::SocketAddress address;
        if (!net::CopyAddress(entry.address.data(), entry.address.size(), &address))
            continue;
        // An IPv6 address with neither an explicit interface nor a table entry for remote_host is
        // connected with no scope identifier set.
        if (entry.family == net::kAfInet6) {
            const std::string* name =
                interface_name.empty() ? InterfaceFor(remote_host) : &interface_name;
            if (name != nullptr)
                net::SetAddressScopeId(&address, net::InterfaceIndex(*name));
        }
        int err = 0;
        // Each failure is logged and the next entry is tried, so after a total failure last_error_
        // holds the last entry's error.
        if (net::Connect(fd_, address, &err))
            return true;
        SetError(err);
        const std::string line =
            "Failed to connect socket " + std::to_string(err) + " - " + last_error_text_;
        LibraryLog(kLogError, "%s", line.c_str());
    }
    return false;
}

bool Socket::setNonBlockMode() {
    if (fd_ < 0)
        return false;
    int err = 0;
    if (net::SetNonBlocking(fd_, &err))
        return true;
    SetError(err);
    return false;
}

bool Socket::setReuseAddress(bool on) {
    if (fd_ < 0)
        return false;
    int err = 0;
    if (net::SetReuseAddress(fd_, on, &err))
        return true;
    SetError(err);
    return false;
}

void Socket::setInterfaceName(const std::string& address_text, const std::string& interface_name) {
    net::SocketAddress probe;
    // The text is classed by whether it parses as an IPv6 literal; anything else, names included,
    // goes into the IPv4 table.
    if (net::AddressFromText(net::kAfInet6, address_text, 0, &probe)) {
        ipv6_interfaces_[address_text] = interface_name;
    } else {
        ipv4_interfaces_[address_text] = interface_name;
    }
}

const std::string* Socket::InterfaceFor(const std::string& address_text) const {
    // The IPv6 table is searched first, and the pointer returned points at the name stored in the
    // map.
    auto it = ipv6_interfaces_.find(address_text);
    if (it != ipv6_interfaces_.end())
        return &it->second;
    it = ipv4_interfaces_.find(address_text);
    if (it != ipv4_interfaces_.end())
        return &it->second;
    return nullptr;
}

UDPSocket::UDPSocket(const std::string& host, uint16_t port)
    : Socket(host, net::kSockDgram, net::kIpprotoUdp, port) {
    transport::LibraryLogStream() << "Creating UDP socket with host: " << host
                                  << " and port: " << port << '\n';
}

UDPSocket::~UDPSocket() {
    transport::LibraryLogStream() << "UDPSocket::~UDPSocket()\n";
}

bool UDPSocket::connectTo(const std::vector<uint8_t>& address, uint16_t port) {
    // Any descriptor already held is left alone here: a new one is opened with the address's
    // family and the default protocol, and it replaces (and so closes) the old one only on
    // success.
    const int32_t family = net::AddressFamily(address.data(), address.size());
    int err = 0;
    const int fd = net::OpenSocket(family, net::kSockDgram, 0, &err);
    if (fd < 0) {
        SetError(err);
        return false;
    }
    if (family != net::kAfInet && family != net::kAfInet6) {
        SetDescriptor(fd);
        return true;
    }
    net::SocketAddress target;
    // Each failure path closes the new descriptor, so the old one stays in place.
    if (!net::CopyAddress(address.data(), address.size(), &target)) {
        net::CloseSocket(fd);
        SetError(net::kErrInvalidArgument);
        return false;
    }
    net::SetAddressPort(&target, port);
    if (!net::Connect(fd, target, &err)) {
        net::CloseSocket(fd);
        SetError(err);
        return false;
    }
    SetDescriptor(fd);
    return true;
}

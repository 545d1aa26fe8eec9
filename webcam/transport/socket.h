#pragma once
// The media transport's socket: a descriptor with the address it was made
// for, resolved once and kept. Failures return false and write a line to the
// library log; nothing throws. lastError()/lastErrorText() say why the last
// operation failed (an errno value, or a resolver code for a failed lookup).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "webcam/transport/addr_info.h"

class Socket {
public:
    Socket(std::string host, int32_t socket_type, int32_t protocol, uint16_t port);
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Opens a descriptor of `address`'s family and connects it to that address
    // with `port`; see UDPSocket.
    virtual bool connectTo(const std::vector<uint8_t>& address, uint16_t port) = 0;

    // Resolves host and port (numeric only) unless already resolved, then
    // opens the descriptor. False when one is already open.
    bool createDescriptor();
    // Binds to `local_address` with a port the system picks; returns that port.
    bool bindSocket(const std::string& local_address, uint16_t* bound_port);
    // Binds to `local_address` and `port`; IPv6 needs the interface table.
    bool bindSocket(const std::string& local_address, uint16_t port);
    // Connects to `remote_host`:`port`. IPv6 addresses take their scope from
    // `interface_name`, or, when it is empty, from the interface table.
    bool connect(const std::string& remote_host, uint16_t port, const std::string& interface_name);
    bool setNonBlockMode();
    bool setReuseAddress(bool on);
    void close();

    int32_t descriptor() const { return fd_; }
    int32_t socketType() const { return socket_type_; }
    int32_t protocol() const { return protocol_; }
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    std::shared_ptr<const AddrInfo> resolvedAddress() const { return resolved_; }

    // Address text -> network interface name, for IPv6 scope identifiers.
    void setInterfaceName(const std::string& address_text, const std::string& interface_name);

    int lastError() const { return last_error_; }
    const std::string& lastErrorText() const { return last_error_text_; }

protected:
    void SetDescriptor(int32_t fd);
    void SetError(int err);

private:
    bool BindAddress(const platform::net::SocketAddress& address);
    const std::string* InterfaceFor(const std::string& address_text) const;

    int32_t socket_type_ = 0;
    int32_t protocol_ = 0;
    std::string host_;
    uint16_t port_ = 0;
    int32_t fd_ = -1;
    std::shared_ptr<const AddrInfo> resolved_;
    std::unordered_map<std::string, std::string> ipv4_interfaces_;
    std::unordered_map<std::string, std::string> ipv6_interfaces_;
    int last_error_ = 0;
    std::string last_error_text_;
};

class UDPSocket : public Socket {
public:
    UDPSocket(const std::string& host, uint16_t port);
    ~UDPSocket() override;

    // An address family other than IPv4 or IPv6 keeps the new descriptor
    // unconnected and counts as success.
    bool connectTo(const std::vector<uint8_t>& address, uint16_t port) override;
};

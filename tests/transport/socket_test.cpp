/*
 * Exercises UDPSocket on the loopback interface through its whole life: creating a descriptor,
 * binding, connecting, sending and closing. The tests check its results against what platform::net
 * reports about the same descriptor. Calls must follow a fixed order: createDescriptor comes
 * before bindSocket, connect and the option setters, each of which returns false without a
 * descriptor. Failures are checked both by their false return and by the text they write to the
 * log.
 */
#include "webcam/transport/socket.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/net.h"
#include "tests/support/log_capture.h"

namespace {

namespace net = platform::net;

// Port 0 lets the system pick a free port; bindSocket reports the chosen one through its pointer
// argument.
TEST(UDPSocketTest, BindsWithASystemChosenPortAndKeepsTheResolvedAddress) {
    UDPSocket socket("127.0.0.1", 0);
    ASSERT_TRUE(socket.createDescriptor());
    const int fd = socket.descriptor();
    // A second createDescriptor must fail and leave the first descriptor in place.
    EXPECT_FALSE(socket.createDescriptor()) << "a second descriptor is refused";
    EXPECT_EQ(socket.descriptor(), fd);

    uint16_t port = 0;
    ASSERT_TRUE(socket.bindSocket("127.0.0.1", &port));
    EXPECT_NE(port, 0);
    net::SocketAddress local;
    int err = 0;
    // Cross-checks the reported port against the address the system holds for the descriptor.
    ASSERT_TRUE(net::LocalAddress(fd, &local, &err));
    EXPECT_EQ(net::AddressPort(local), port);

    const auto resolved = socket.resolvedAddress();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->family(), net::kAfInet);
    EXPECT_EQ(resolved->text(), "127.0.0.1");
    // 16 bytes is the size of an IPv4 socket address structure.
    EXPECT_EQ(resolved->addressLength(), 16u);
    EXPECT_EQ(socket.socketType(), net::kSockDgram);

    // close must leave the descriptor at -1.
    socket.close();
    EXPECT_EQ(socket.descriptor(), -1);
}

// The client binds its own port, so the server can check that a datagram's source port is that
// port.
TEST(UDPSocketTest, ConnectedSocketsExchangeDatagrams) {
    UDPSocket server("127.0.0.1", 0);
    uint16_t server_port = 0;
    ASSERT_TRUE(server.createDescriptor());
    ASSERT_TRUE(server.bindSocket("127.0.0.1", &server_port));

    UDPSocket client("127.0.0.1", 0);
    uint16_t client_port = 0;
    ASSERT_TRUE(client.createDescriptor());
    ASSERT_TRUE(client.bindSocket("127.0.0.1", &client_port));
    // After connect the client sends with plain Send, with no destination address.
    ASSERT_TRUE(client.connect("127.0.0.1", server_port, ""));
    ASSERT_TRUE(client.setNonBlockMode());
    ASSERT_TRUE(client.setReuseAddress(true));

    int err = 0;
    ASSERT_EQ(net::Send(client.descriptor(), "ping", 4, &err), 4);
    char buffer[16] = {};
    net::SocketAddress from;
    ASSERT_EQ(net::RecvFrom(server.descriptor(), buffer, sizeof(buffer), &from, &err), 4);
    EXPECT_EQ(std::memcmp(buffer, "ping", 4), 0);
    // The datagram's source port must equal the port the client bound.
    EXPECT_EQ(net::AddressPort(from), client_port);

    // connectTo replaces the descriptor with one connected to the address given.
    UDPSocket other("127.0.0.1", 0);
    // `other` never called createDescriptor; connectTo gives it a descriptor of its own.
    ASSERT_TRUE(other.connectTo(server.resolvedAddress()->address(), server_port));
    ASSERT_EQ(net::Send(other.descriptor(), "pong", 4, &err), 4);
    ASSERT_EQ(net::RecvFrom(server.descriptor(), buffer, sizeof(buffer), &from, &err), 4);
    EXPECT_EQ(std::memcmp(buffer, "pong", 4), 0);
}

// All five calls on a socket without a descriptor must return false.
TEST(UDPSocketTest, FailuresReportFalseAndLog) {
    orvo_test::LogCapture capture;
    UDPSocket no_descriptor("127.0.0.1", 0);
    uint16_t port = 0;
    EXPECT_FALSE(no_descriptor.bindSocket("127.0.0.1", &port));
    // Same check for the overload that takes the port by value instead of through a pointer.
    EXPECT_FALSE(no_descriptor.bindSocket("127.0.0.1", uint16_t{0}));
    EXPECT_FALSE(no_descriptor.connect("127.0.0.1", 9, ""));
    EXPECT_FALSE(no_descriptor.setNonBlockMode());
    EXPECT_FALSE(no_descriptor.setReuseAddress(true));

    UDPSocket by_name("localhost", 0);  // only numeric hosts are resolved
    EXPECT_FALSE(by_name.createDescriptor());
    // Expects the getaddrinfo failure text in the log.
    EXPECT_TRUE(capture.Contains("Socket::Failed to createDescriptor():getaddrinfo() socket: "));

    UDPSocket elsewhere("127.0.0.1", 0);
    ASSERT_TRUE(elsewhere.createDescriptor());
    // The bind must fail, be logged, and leave its error text in lastErrorText.
    EXPECT_FALSE(elsewhere.bindSocket("192.0.2.1", &port));  // not an address of this host
    EXPECT_TRUE(capture.Contains("Failed to bind local socket "));
    EXPECT_FALSE(elsewhere.lastErrorText().empty());
}

// On a host without IPv6 the descriptor cannot be created and the test is skipped; when it can be,
// binding "::1" is still expected to fail.
TEST(UDPSocketTest, IPv6BindWithoutAnInterfaceEntryFails) {
    UDPSocket socket("::1", 0);
    if (!socket.createDescriptor())
        GTEST_SKIP() << "no IPv6 on this host";
    EXPECT_FALSE(socket.bindSocket("::1", uint16_t{0}));
}

}  // namespace

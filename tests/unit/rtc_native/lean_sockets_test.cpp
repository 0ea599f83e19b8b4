/*
 * Checks that a UDP socket from LeanSocketFactory, running over rtc::PhysicalSocketServer, reports
 * its loopback address and the port the kernel chose after binding to port 0. It also checks that
 * RecvFrom returns a datagram sent from an ordinary kernel socket, with the sender's port and a
 * timestamp of -1. A second socket from the same factory gets its own port and leaves the first
 * one's address unchanged.
 */
#include "rtc/native/lean_sockets.hpp"

#include <rtc_base/physical_socket_server.h>
#include <rtc_base/socket_address.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaly::rtc_adapter::native {
namespace {

// A datagram from a plain socket of the kernel to `to`; the sender's port.
int send_from_plain_socket(const rtc::SocketAddress& to, std::string_view text) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
  // getsockname reads the length and writes it back, and fills `self` with the port the kernel
  // picked for the port-0 bind.
  socklen_t length = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(to.port());
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  ::close(fd);
  // The port is in network byte order and is converted so it compares directly with what
  // rtc::SocketAddress::port() reports.
  return ntohs(self.sin_port);
}

TEST(LeanSockets, UdpSocketKnowsItsBoundAddressAndReadsDatagramsWithTheirSender) {
  rtc::PhysicalSocketServer kernel_sockets;
  LeanSocketFactory factory(&kernel_sockets);
  const std::unique_ptr<rtc::Socket> socket(factory.CreateSocket(AF_INET, SOCK_DGRAM));
  ASSERT_NE(socket, nullptr);

  ASSERT_EQ(socket->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);
  const auto local = socket->GetLocalAddress();
  EXPECT_EQ(local.ipaddr().ToString(), "127.0.0.1");
  EXPECT_NE(local.port(), 0) << "the port the kernel chose is not reported";

  const int sender_port = send_from_plain_socket(local, "probe");
  std::array<char, 64> buffer{};
  rtc::SocketAddress sender;
  int64_t timestamp = 0;
  int received = -1;
  // A negative return means no datagram has arrived yet, so the loop polls up to 1000 times, 1 ms
  // apart (about a second), before the size assertion settles the outcome.
  for (int attempt = 0; attempt < 1000 && received < 0; ++attempt) {
    received = socket->RecvFrom(buffer.data(), buffer.size(), &sender, &timestamp);
    if (received < 0) ::usleep(1000);
  }
  // "probe" is 5 bytes, so the count proves the whole datagram was read into the 64-byte buffer.
  ASSERT_EQ(received, 5);
  EXPECT_EQ(std::string_view(buffer.data(), 5), "probe");
  EXPECT_EQ(sender.port(), sender_port);
  EXPECT_EQ(timestamp, -1) << "the stack is to take the time of reading";

  // A second socket of the factory is bound on its own.
  const std::unique_ptr<rtc::Socket> other(factory.CreateSocket(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(other->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);
  EXPECT_NE(other->GetLocalAddress().port(), local.port());
  // Binding the second socket must leave the first one's reported address as it was.
  EXPECT_EQ(socket->GetLocalAddress(), local);
}

}  // namespace
}  // namespace tessaly::rtc_adapter::native

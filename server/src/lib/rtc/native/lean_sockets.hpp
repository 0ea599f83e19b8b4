#pragma once
// Sockets for the stack that spare the kernel two calls for every datagram.

#include <rtc_base/socket_factory.h>

namespace tessaly::rtc_adapter::native {

// Makes the sockets of `inner`. The stack asks a UDP socket for its local
// address on every send and for each datagram's arrival time on every
// receive, one system call each; these answer the address from memory once
// bound and leave the time to the stack, which then takes the time of
// reading, a difference a data channel never sees.
class LeanSocketFactory final : public rtc::SocketFactory {
 public:
  explicit LeanSocketFactory(rtc::SocketFactory* inner) : inner_(inner) {}

  rtc::Socket* CreateSocket(int family, int type) override;

 private:
  rtc::SocketFactory* inner_;
};

}  // namespace tessaly::rtc_adapter::native

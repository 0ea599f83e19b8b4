/*
 * Wraps each UDP socket the inner factory makes, so that its local address is answered from a
 * cached copy once bound and receives never ask the kernel for a timestamp. Other socket types,
 * and a null result, pass through as made.
 */
#include "rtc/native/lean_sockets.hpp"

#include <rtc_base/async_socket.h>

#include <optional>

#include <sys/socket.h>

namespace tessaly::rtc_adapter::native {
namespace {

class LeanUdpSocket final : public rtc::AsyncSocketAdapter {
 public:
  using AsyncSocketAdapter::AsyncSocketAdapter;

  // The cache is filled only by a successful bind. Connect and Close clear it, after which the
  // inner socket is asked each time.
  int Bind(const rtc::SocketAddress& address) override {
    local_.reset();
    const int result = AsyncSocketAdapter::Bind(address);
    if (result == 0) local_ = AsyncSocketAdapter::GetLocalAddress();
    return result;
  }
  // A connected socket may leave its wildcard address for a real one.
  int Connect(const rtc::SocketAddress& address) override {
    local_.reset();
    return AsyncSocketAdapter::Connect(address);
  }
  int Close() override {
    local_.reset();
    return AsyncSocketAdapter::Close();
  }
  rtc::SocketAddress GetLocalAddress() const override {
    return local_ ? *local_ : AsyncSocketAdapter::GetLocalAddress();
  }

  int RecvFrom(void* buffer, size_t size, rtc::SocketAddress* sender, int64_t* timestamp) override {
    // Passing no timestamp pointer down keeps the kernel from fetching the arrival time.
    if (timestamp) *timestamp = -1;  // the stack's "not known"
    return AsyncSocketAdapter::RecvFrom(buffer, size, sender, nullptr);
  }

 private:
  std::optional<rtc::SocketAddress> local_;
};

}  // namespace

rtc::Socket* LeanSocketFactory::CreateSocket(int family, int type) {
  rtc::Socket* socket = inner_->CreateSocket(family, type);
  if (socket == nullptr || type != SOCK_DGRAM) return socket;
  return new LeanUdpSocket(socket);
}

}  // namespace tessaly::rtc_adapter::native

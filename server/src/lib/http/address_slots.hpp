#pragma once
// The open connections of each client address, within a cap.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <unordered_map>

namespace tessaly::http {

// A loopback peer has no cap: a proxy on this machine speaks for everybody
// behind it. Not for more than one thread at a time.
class AddressSlots {
 public:
  // At least one connection per address.
  explicit AddressSlots(std::size_t per_address) : per_address_(per_address) {}

  // A slot for a new connection from `peer`, or false when its address has none left.
  bool take(const boost::asio::ip::address& peer);
  // Gives back the slot of a connection that `take` let in.
  void give_back(const boost::asio::ip::address& peer);

 private:
  std::size_t per_address_;
  std::unordered_map<boost::asio::ip::address, std::size_t> open_;
};

}  // namespace tessaly::http

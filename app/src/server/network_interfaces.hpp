#pragma once
// The machine's interface addresses, as the operating system lists them.

#include "base/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace tessaly::host_server {

struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
};

// One record per IPv4 or IPv6 address, in the system's order.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace tessaly::host_server

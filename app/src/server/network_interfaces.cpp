/*
 * Walks the getifaddrs list and converts each IPv4 and IPv6 entry into a named Boost.Asio address,
 * keeping the list's order; other families and entries without an address are skipped.
 */
#include "app/src/server/network_interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tessaly::host_server {

namespace ip = boost::asio::ip;

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) return unexpected(std::string(std::strerror(errno)));
  // Frees the list on every exit from here on, including a push_back that throws.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(first, &freeifaddrs);

  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto& v4 = *reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      ip::address_v4::bytes_type bytes;
      // sin_addr is already in network byte order, the order that address_v4's bytes use.
      std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
      out.push_back({entry->ifa_name, ip::make_address_v4(bytes)});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      // The scope id is kept so that link-local IPv6 addresses stay tied to their interface.
      out.push_back({entry->ifa_name, ip::make_address_v6(bytes, v6.sin6_scope_id)});
    }
  }
  return out;
}

}  // namespace tessaly::host_server

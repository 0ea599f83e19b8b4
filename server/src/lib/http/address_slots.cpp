/*
 * Counts each non-loopback address's open connections in a map and erases an entry when its count
 * falls back to zero.
 */
#include "http/address_slots.hpp"

#include "http/message.hpp"

namespace tessaly::http {

bool AddressSlots::take(const boost::asio::ip::address& peer) {
  if (is_loopback(peer)) return true;
  // A new address starts at 0 and skips the cap check, so its first connection passes even with a
  // cap of 0.
  const auto [it, first] = open_.try_emplace(peer, 0);
  if (!first && it->second >= per_address_) return false;
  ++it->second;
  return true;
}

void AddressSlots::give_back(const boost::asio::ip::address& peer) {
  const auto it = open_.find(peer);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

}  // namespace tessaly::http

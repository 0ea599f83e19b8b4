/*
 * Tests a per-address connection cap: an address, IPv4 or IPv6, may hold as many slots as the
 * constructor's count, takes past it fail, each give_back frees one slot, and loopback peers are
 * never refused.
 */
#include "http/address_slots.hpp"

#include <gtest/gtest.h>

namespace tessaly::http {
namespace {

using boost::asio::ip::make_address;

TEST(AddressSlots, EachAddressHasItsOwnCapAndAGivenBackSlotIsTakenAgain) {
  AddressSlots slots(2);
  const auto crowd = make_address("192.0.2.7");
  const auto other = make_address("192.0.2.8");
  const auto v6 = make_address("2001:db8::7");
  EXPECT_TRUE(slots.take(crowd));
  EXPECT_TRUE(slots.take(crowd));
  EXPECT_FALSE(slots.take(crowd));
  // Refused takes are not counted, so after them a single give_back still leaves room for exactly
  // one take.
  EXPECT_FALSE(slots.take(crowd));
  EXPECT_TRUE(slots.take(other));
  EXPECT_TRUE(slots.take(v6));
  EXPECT_TRUE(slots.take(v6));
  EXPECT_FALSE(slots.take(v6));

  slots.give_back(crowd);
  EXPECT_TRUE(slots.take(crowd));
  EXPECT_FALSE(slots.take(crowd));
  // Given back in full, the address starts afresh.
  slots.give_back(other);
  EXPECT_TRUE(slots.take(other));
  EXPECT_TRUE(slots.take(other));
  EXPECT_FALSE(slots.take(other));
}

TEST(AddressSlots, LoopbackPeersHaveNoCap) {
  AddressSlots slots(1);
  for (const auto* text : {"127.0.0.1", "127.3.2.1", "::1"}) {
    SCOPED_TRACE(text);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(slots.take(make_address(text)));
  }
}

}  // namespace
}  // namespace tessaly::http

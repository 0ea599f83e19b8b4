// The STUN datagram test and the answer builder. The first six bytes of an
// input are the sender's address and port; the rest is the datagram.

#include "fuzz_check.hpp"

#include "stun_message.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace {

using namespace tessaly;
using fuzz::require;

constexpr std::array<std::uint8_t, 4> kCookie{0x21, 0x12, 0xA4, 0x42};

// Restates the test independently: a 20-byte header with type 0x0001 and the cookie at bytes 4 to
// 7; the length field and any bytes after the header are not looked at.
bool looks_like_binding_request(std::span<const std::uint8_t> d) {
  return d.size() >= 20 && d[0] == 0x00 && d[1] == 0x01 && std::equal(kCookie.begin(), kCookie.end(), d.begin() + 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const stun::Ipv4Bytes address{data[0], data[1], data[2], data[3]};
  // The port is big-endian: bytes 0x1F 0x90 give 8080.
  const auto port = static_cast<std::uint16_t>(data[4] << 8 | data[5]);
  const std::span<const std::uint8_t> datagram(data + 6, size - 6);

  const bool request = stun::is_binding_request(datagram);
  require(request == looks_like_binding_request(datagram), "binding requests are known by their fixed header");
  if (!request) return 0;

  const auto response = stun::binding_success_response(datagram, address, port);
  require(response[0] == 0x01 && response[1] == 0x01, "a Binding Success Response");
  require(response[2] == 0x00 && response[3] == 0x0C, "its length counts the one attribute");
  require(std::equal(kCookie.begin(), kCookie.end(), response.begin() + 4), "the magic cookie");
  // Bytes 8 to 19 of the header are the transaction id, copied unchanged.
  require(std::equal(datagram.begin() + 8, datagram.begin() + 20, response.begin() + 8),
          "the request's transaction id");
  require(response[20] == 0x00 && response[21] == 0x20 && response[22] == 0x00 && response[23] == 0x08 &&
              response[24] == 0x00 && response[25] == 0x01,
          "one XOR-MAPPED-ADDRESS attribute for IPv4");
  // The port is sent XORed with the cookie's first two bytes, 0x2112; for example, 8080 (0x1F90)
  // goes out as 0x3E82.
  const auto mapped_port = static_cast<std::uint16_t>((response[26] << 8 | response[27]) ^ 0x2112);
  require(mapped_port == port, "the mapped port is the sender's");
  for (std::size_t i = 0; i < 4; ++i) {
    // Each address byte is XORed with the matching cookie byte; for example, 192 (0xC0) goes out
    // as 0xE1.
    require(static_cast<std::uint8_t>(response[28 + i] ^ kCookie[i]) == address[i],
            "the mapped address is the sender's");
  }
  return 0;
}

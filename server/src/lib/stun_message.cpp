/*
 * Checks and builds STUN bytes without reading past the fixed header. A request is recognised by
 * its type and magic cookie, and the response is a fixed 32-byte array: the 20-byte header plus
 * one XOR-MAPPED-ADDRESS attribute.
 */
#include "stun_message.hpp"

#include <algorithm>

namespace tessaly::stun {
namespace {

constexpr std::array<std::uint8_t, 4> kMagicCookie{0x21, 0x12, 0xA4, 0x42};
constexpr std::size_t kCookieOffset = 4;
constexpr std::size_t kTransactionIdOffset = 8;
constexpr std::size_t kTransactionIdSize = 12;

}  // namespace

bool is_binding_request(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize) return false;
  // The size check above lets the cookie be read at bytes 4 to 7; the type 0x0001 sits in the
  // first two bytes.
  const bool has_cookie = std::equal(kMagicCookie.begin(), kMagicCookie.end(), datagram.begin() + kCookieOffset);
  return has_cookie && datagram[0] == 0x00 && datagram[1] == 0x01;
}

BindingResponse binding_success_response(std::span<const std::uint8_t> request, Ipv4Bytes source_address,
                                         std::uint16_t source_port) {
  BindingResponse out{
      0x01,
      0x01,  // Binding Success Response
      0x00,
      0x0C,  // message length: the one attribute below
      kMagicCookie[0],
      kMagicCookie[1],
      kMagicCookie[2],
      kMagicCookie[3],
  };
  // The request must hold the whole header, which is_binding_request ensures. Its 12 transaction
  // bytes from offset 8 are copied to the same place.
  std::copy_n(request.begin() + kTransactionIdOffset, kTransactionIdSize, out.begin() + kTransactionIdOffset);

  auto* attribute = out.data() + kHeaderSize;
  attribute[0] = 0x00;  // XOR-MAPPED-ADDRESS
  attribute[1] = 0x20;
  attribute[2] = 0x00;  // attribute length
  attribute[3] = 0x08;
  attribute[4] = 0x00;  // reserved
  attribute[5] = 0x01;  // IPv4
  // The port is XORed with the cookie's first two bytes: port 3478 (0x0D96) becomes 0x2C84.
  const auto x_port = static_cast<std::uint16_t>(source_port ^ 0x2112);
  attribute[6] = static_cast<std::uint8_t>(x_port >> 8);
  attribute[7] = static_cast<std::uint8_t>(x_port & 0xFF);
  for (std::size_t i = 0; i < source_address.size(); ++i) {
    attribute[8 + i] = source_address[i] ^ kMagicCookie[i];
  }
  return out;
}

}  // namespace tessaly::stun

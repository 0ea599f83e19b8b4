#pragma once
// The two STUN messages the responder knows: the Binding Request it recognises
// by its fixed header, and the Binding Success Response it builds byte by byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessaly::stun {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kBindingResponseSize = 32;

using BindingResponse = std::array<std::uint8_t, kBindingResponseSize>;
// An IPv4 address in network byte order, as on the wire.
using Ipv4Bytes = std::array<std::uint8_t, 4>;

// True when the datagram holds a whole header with the Binding Request type
// and the magic cookie; the length field and any attributes are ignored.
bool is_binding_request(std::span<const std::uint8_t> datagram);

// The answer to `request` (which passed is_binding_request): its transaction
// id and one XOR-MAPPED-ADDRESS attribute holding the request's source.
BindingResponse binding_success_response(std::span<const std::uint8_t> request, Ipv4Bytes source_address,
                                         std::uint16_t source_port);

}  // namespace tessaly::stun

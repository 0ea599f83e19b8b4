#pragma once
// NAT 1-to-1 mapping applied to a finished, non-trickle description.

#include <string>
#include <string_view>

namespace tessaly::rtc_adapter::native {

// `sdp` with the address of every host candidate replaced by `address`, and
// the address of each connection line ("c=") that named one of them too.
// Other candidates and lines stay as they are.
std::string rewrite_host_addresses(std::string_view sdp, std::string_view address);

}  // namespace tessaly::rtc_adapter::native

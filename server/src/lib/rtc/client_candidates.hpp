#pragma once
// The remote candidates the stack is given. It sends connectivity checks to
// every one of them for half a minute, so an offer that names a third host
// would make the server flood it. Browsers need none of them: their host
// candidates are mDNS names, and their own checks show the server where they
// are.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly::rtc_adapter {

// At most this many candidates of an offer are kept.
inline constexpr std::size_t kMaxClientCandidates = 4;

struct ClientCandidates {
  std::string sdp;
  std::size_t dropped;
};

// `sdp` without the candidate lines (wherever they stand) that do not name
// `client_address` as an IP address, and without any after the first
// `kMaxClientCandidates` that do; every other byte stays as it was. Lines
// are read as the stack reads them.
ClientCandidates keep_client_candidates(std::string_view sdp, std::string_view client_address);

}  // namespace tessaly::rtc_adapter

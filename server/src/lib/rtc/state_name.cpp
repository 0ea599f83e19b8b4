/*
 * Maps each peer-connection state to fixed text: Unspecified keeps its capitalised name, and every
 * other state gets a lowercase name.
 */
#include "rtc/peer_connection.hpp"

namespace tessaly::rtc_adapter {

std::string_view state_name(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified: return "Unspecified";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  // Reached only for a value outside the listed enumerators, for example one cast from an integer.
  // It falls back to the same text as Unspecified.
  return "Unspecified";
}

}  // namespace tessaly::rtc_adapter

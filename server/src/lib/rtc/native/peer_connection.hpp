#pragma once
// Our PeerConnection over the stack's connection. Included only by native/
// sources that already work with the stack's types.

#include "rtc/peer_connection.hpp"

#include <api/peer_connection_interface.h>
#include <rtc_base/thread.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaly::rtc_adapter::native {

// Builds the stack's connection around the observer that our handle needs.
using CreateStackConnection = std::function<webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::PeerConnectionInterface>>(
    webrtc::PeerConnectionObserver* observer)>;

Result<std::shared_ptr<PeerConnection>> make_native_peer_connection(const CreateStackConnection& create,
                                                                    rtc::Thread* signaling_thread,
                                                                    std::optional<std::string> nat_1to1_address);

}  // namespace tessaly::rtc_adapter::native

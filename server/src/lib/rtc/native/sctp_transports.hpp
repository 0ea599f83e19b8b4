#pragma once
// The SCTP associations that carry our data channels: the stack's own, made
// with one setting of ours.

#include <api/transport/sctp_transport_factory_interface.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <rtc_base/thread.h>

#include <cstddef>
#include <memory>

namespace tessaly::rtc_adapter::native {

// The congestion window, in packets, that a loss reported by the peer leaves
// our sockets at least (the stack's own floor is 4).
inline constexpr std::size_t kAnswerWindowFloorPackets = 32;

// The stack's SCTP sockets, except that a message is never split to fill what
// is left of a small congestion window, nor the window shrunk below
// kAnswerWindowFloorPackets by losses the peer reports. Every retransmission timeout, as
// after a stall of the machine, leaves the window at one packet; the stack
// then sent the head of an answer in one packet and held its tail until the
// peer's acknowledgement, and when the timer ran out again first it gave the
// half-sent answer up, as it gives up any answer (they are never
// retransmitted): an answer the network never lost, lost on the way back.
class WholeMessageSocketFactory final : public dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                        const dcsctp::DcSctpOptions& options) override;
};

// The stack's data-channel transport over those sockets, for the connections
// whose network thread is `network_thread`.
std::unique_ptr<webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(rtc::Thread* network_thread);

}  // namespace tessaly::rtc_adapter::native

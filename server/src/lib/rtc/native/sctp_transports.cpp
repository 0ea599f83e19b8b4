#include "rtc/native/sctp_transports.hpp"

#include <media/sctp/dcsctp_transport.h>
#include <system_wrappers/include/clock.h>

#include <utility>

namespace tessaly::rtc_adapter::native {
namespace {

class WholeMessageTransportFactory final : public webrtc::SctpTransportFactoryInterface {
 public:
  explicit WholeMessageTransportFactory(rtc::Thread* network_thread) : network_thread_(network_thread) {}

  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(rtc::PacketTransportInternal* channel) override {
    return std::make_unique<webrtc::DcSctpTransport>(network_thread_, channel, webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<WholeMessageSocketFactory>());
  }

 private:
  rtc::Thread* network_thread_;
};

}  // namespace

std::unique_ptr<dcsctp::DcSctpSocketInterface> WholeMessageSocketFactory::Create(
    absl::string_view log_prefix, dcsctp::DcSctpSocketCallbacks& callbacks,
    std::unique_ptr<dcsctp::PacketObserver> packet_observer, const dcsctp::DcSctpOptions& options) {
  dcsctp::DcSctpOptions whole_messages = options;
  // Below this many packets of window the stack fills it with fragments; at
  // zero it waits for room for a whole packet instead.
  whole_messages.avoid_fragmentation_cwnd_mtus = 0;
  // The window a loss reported by the peer's acknowledgements leaves. At the
  // stack's 4 packets a lossy way back and a busy thread fill it with answers
  // that were lost or not yet acknowledged, and the rest wait, seconds on end,
  // for the retransmission timer: answers the page has stopped waiting for.
  // A channel that never retransmits, carrying small answers at the page's
  // probe rate, loses nothing by a larger floor.
  whole_messages.cwnd_mtus_min = kAnswerWindowFloorPackets;
  return DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(packet_observer), whole_messages);
}

std::unique_ptr<webrtc::SctpTransportFactoryInterface> make_sctp_transport_factory(rtc::Thread* network_thread) {
  return std::make_unique<WholeMessageTransportFactory>(network_thread);
}

}  // namespace tessaly::rtc_adapter::native

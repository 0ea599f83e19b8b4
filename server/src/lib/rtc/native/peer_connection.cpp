#include "rtc/native/peer_connection.hpp"

#include "rtc/native/callback_slot.hpp"
#include "rtc/native/data_channel.hpp"
#include "rtc/native/host_address_rewrite.hpp"
#include "rtc/native/stack_completion.hpp"

#include <api/jsep.h>
#include <api/make_ref_counted.h>
#include <api/sctp_transport_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <media/sctp/sctp_transport_internal.h>
#include <pc/media_session.h>
#include <pc/session_description.h>
#include <rtc_base/ref_counted_object.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace tessaly::rtc_adapter::native {
namespace {

namespace asio = boost::asio;
using StackConnection = rtc::scoped_refptr<webrtc::PeerConnectionInterface>;

const std::string kCancelled = "operation cancelled";
// What a peer that names no limit accepts; the stack's parser gives a data
// section without one the same.
constexpr int kUnnamedMessageLimit = 65536;

// What the stack's observer and our handle share; outlives either of them.
struct ConnectionEvents {
  // As the stack last reported them: asking the stack instead is a blocking
  // call onto the signaling thread, which the cleanup pass makes for every
  // connection while it holds the registry.
  std::atomic<PeerConnectionState> current_state{PeerConnectionState::New};
  std::atomic<IceGatheringState> current_gathering{IceGatheringState::New};

  CallbackSlot<PeerConnectionState> state;
  CallbackSlot<IceGatheringState> gathering;
  CallbackSlot<std::shared_ptr<DataChannel>> data_channel;
  OnceSlot ended;

  void clear() {
    state.clear();
    gathering.clear();
    data_channel.clear();
    ended.clear();
  }
};

// The association's end as the stack reports it on its transport. Chromium,
// Firefox and aiortc all close DTLS when their connection closes (Firefox and
// aiortc abort the association just before, which the transport does not
// report); the transport is closed then. Registered on the signaling thread,
// which is also the network thread the stack reports on.
class TransportWatch final : public webrtc::SctpTransportObserverInterface {
 public:
  explicit TransportWatch(std::shared_ptr<ConnectionEvents> events) : events_(std::move(events)) {}

  // The transport exists once a description with a data section is applied.
  void attach(const webrtc::PeerConnectionInterface& connection) {
    if (transport_) return;
    transport_ = connection.GetSctpTransport();
    if (transport_) transport_->RegisterObserver(this);
  }
  void detach() {
    if (transport_) transport_->UnregisterObserver();
    transport_ = nullptr;
  }

  void OnStateChange(webrtc::SctpTransportInformation info) override {
    if (info.state() == webrtc::SctpTransportState::kClosed) events_->ended.happen();
  }

 private:
  std::shared_ptr<ConnectionEvents> events_;
  rtc::scoped_refptr<webrtc::SctpTransportInterface> transport_;
};

PeerConnectionState ours(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  switch (state) {
    case S::kNew: return PeerConnectionState::New;
    case S::kConnecting: return PeerConnectionState::Connecting;
    case S::kConnected: return PeerConnectionState::Connected;
    case S::kDisconnected: return PeerConnectionState::Disconnected;
    case S::kFailed: return PeerConnectionState::Failed;
    case S::kClosed: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

IceGatheringState ours(webrtc::PeerConnectionInterface::IceGatheringState state) {
  switch (state) {
    case webrtc::PeerConnectionInterface::kIceGatheringNew: return IceGatheringState::New;
    case webrtc::PeerConnectionInterface::kIceGatheringGathering: return IceGatheringState::Gathering;
    case webrtc::PeerConnectionInterface::kIceGatheringComplete: return IceGatheringState::Complete;
  }
  return IceGatheringState::Complete;
}

std::optional<SdpType> ours(webrtc::SdpType type) {
  switch (type) {
    case webrtc::SdpType::kOffer: return SdpType::Offer;
    case webrtc::SdpType::kPrAnswer: return SdpType::Pranswer;
    case webrtc::SdpType::kAnswer: return SdpType::Answer;
    case webrtc::SdpType::kRollback: return SdpType::Rollback;
  }
  return std::nullopt;
}

std::optional<webrtc::SdpType> stack_type(SdpType type) {
  switch (type) {
    case SdpType::Offer: return webrtc::SdpType::kOffer;
    case SdpType::Pranswer: return webrtc::SdpType::kPrAnswer;
    case SdpType::Answer: return webrtc::SdpType::kAnswer;
    case SdpType::Rollback: return webrtc::SdpType::kRollback;
    case SdpType::Unspecified: return std::nullopt;
  }
  return std::nullopt;
}

Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> to_stack(const SessionDescription& description) {
  const auto type = stack_type(description.type);
  if (!type) return unexpected(std::string("a description of type Unspecified cannot be applied"));
  webrtc::SdpParseError error;
  auto parsed = webrtc::CreateSessionDescription(*type, description.sdp, &error);
  if (!parsed) return unexpected(error.line.empty() ? error.description : error.description + ": " + error.line);
  return parsed;
}

Result<SessionDescription> from_stack(const webrtc::SessionDescriptionInterface& description) {
  const auto type = ours(description.GetType());
  std::string sdp;
  if (!type || !description.ToString(&sdp)) return unexpected(std::string("the description cannot be written"));
  return SessionDescription{*type, std::move(sdp)};
}

const cricket::SctpDataContentDescription* data_section(const webrtc::SessionDescriptionInterface* description) {
  if (description == nullptr) return nullptr;
  const auto* content = cricket::GetFirstDataContent(description->description());
  return content == nullptr ? nullptr : content->media_description()->as_sctp();
}

// The largest message the stack sends on this connection, by its own rule:
// the smaller of both sides' limits, ours alone when the peer's is 0 (any
// size). The stack closes a channel on which a larger one is sent.
std::size_t largest_message(const webrtc::PeerConnectionInterface& connection) {
  const auto* local = data_section(connection.local_description());
  const auto* remote = data_section(connection.remote_description());
  const int our_limit = local ? local->max_message_size() : cricket::kSctpSendBufferSize;
  const int peer_limit = remote ? remote->max_message_size() : kUnnamedMessageLimit;
  return static_cast<std::size_t>(std::max(0, peer_limit == 0 ? our_limit : std::min(our_limit, peer_limit)));
}

Result<void> outcome(const webrtc::RTCError& error) {
  if (error.ok()) return {};
  return unexpected(std::string(error.message()));
}

enum class Side { remote, local };

// The stack's verdict on a description it was asked to apply, on either side.
// One object serves both observer interfaces: RefCountedObject's count
// overrides the reference counting of each.
class SetDescriptionObserver : public webrtc::SetRemoteDescriptionObserverInterface,
                               public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetDescriptionObserver(StackCompletion<Result<void>> done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done_(outcome(error)); }
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done_(outcome(error)); }

 private:
  StackCompletion<Result<void>> done_;
};

class CreateAnswerObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateAnswerObserver(StackCompletion<Result<SessionDescription>> done) : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    const std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
    done_(from_stack(*owned));
  }
  void OnFailure(webrtc::RTCError error) override { done_(unexpected(std::string(error.message()))); }

 private:
  StackCompletion<Result<SessionDescription>> done_;
};

// Runs on the signaling thread.
class ConnectionObserver final : public webrtc::PeerConnectionObserver {
 public:
  ConnectionObserver(std::shared_ptr<ConnectionEvents> events, rtc::Thread* signaling_thread)
      : events_(std::move(events)), signaling_thread_(signaling_thread) {}

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}

  // Before any call of the stack's: the connection is made around its observer.
  void attach(const webrtc::PeerConnectionInterface* connection) { connection_ = connection; }

  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    announce_data_channel(std::move(channel), signaling_thread_, largest_message(*connection_),
                          [this](std::shared_ptr<DataChannel> ours) { events_->data_channel.invoke(std::move(ours)); });
  }
  // Stored before the handler runs, so a handler that reads the state sees its own change.
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    events_->current_state = ours(state);
    events_->state.invoke(ours(state));
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    events_->current_gathering = ours(state);
    events_->gathering.invoke(ours(state));
  }

 private:
  std::shared_ptr<ConnectionEvents> events_;
  rtc::Thread* signaling_thread_;
  const webrtc::PeerConnectionInterface* connection_ = nullptr;
};

class NativePeerConnection final : public PeerConnection {
 public:
  NativePeerConnection(StackConnection connection, std::unique_ptr<ConnectionObserver> observer,
                       std::shared_ptr<ConnectionEvents> events, rtc::Thread* signaling_thread,
                       std::optional<std::string> nat_1to1_address)
      : connection_(std::move(connection)),
        observer_(std::move(observer)),
        events_(events),
        transport_watch_(std::make_shared<TransportWatch>(std::move(events))),
        signaling_thread_(signaling_thread),
        nat_1to1_address_(std::move(nat_1to1_address)) {}

  ~NativePeerConnection() override {
    events_->clear();
    // After Close the stack calls the observer no more. Posted, so that
    // dropping the last handle inside one of our handlers is safe.
    signaling_thread_->PostTask([connection = std::move(connection_), observer = std::move(observer_),
                                 watch = std::move(transport_watch_)]() mutable {
      watch->detach();
      connection->Close();
      connection = nullptr;
      observer.reset();
    });
  }

  // The operations below are not coroutines of this object: a handle dropped
  // while one of them is awaited leaves nothing of it in use.

  asio::awaitable<Result<void>> set_remote_description(const SessionDescription& description) override {
    return set_description(description, Side::remote);
  }

  asio::awaitable<Result<SessionDescription>> create_answer() override {
    return on_signaling<Result<SessionDescription>>(
        [connection = connection_](StackCompletion<Result<SessionDescription>> done) {
          connection->CreateAnswer(rtc::make_ref_counted<CreateAnswerObserver>(done).get(),
                                   webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
        },
        unexpected(kCancelled));
  }

  asio::awaitable<Result<void>> set_local_description(const SessionDescription& description) override {
    return set_description(description, Side::local);
  }

  IceGatheringState ice_gathering_state() const override { return events_->current_gathering; }

  asio::awaitable<std::optional<SessionDescription>> local_description() const override {
    return on_signaling<std::optional<SessionDescription>>(
        [connection = connection_,
         nat_1to1_address = nat_1to1_address_](StackCompletion<std::optional<SessionDescription>> done) {
          const auto* local = connection->local_description();
          if (local == nullptr) return done(std::nullopt);
          auto written = from_stack(*local);
          if (!written) return done(std::nullopt);
          if (nat_1to1_address) written->sdp = rewrite_host_addresses(written->sdp, *nat_1to1_address);
          done(std::move(*written));
        },
        std::nullopt);
  }

  PeerConnectionState connection_state() const override { return events_->current_state; }

  void on_connection_state_change(std::function<void(PeerConnectionState)> handler) override {
    events_->state.set(std::move(handler));
  }
  void on_ice_gathering_state_change(std::function<void(IceGatheringState)> handler) override {
    events_->gathering.set(std::move(handler));
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    events_->data_channel.set(std::move(handler));
  }
  void on_ended(std::function<void()> handler) override { events_->ended.set(std::move(handler)); }

  asio::awaitable<std::optional<std::string>> close() override {
    return on_signaling<std::optional<std::string>>(
        [connection = connection_, events = events_](StackCompletion<std::optional<std::string>> done) {
          connection->Close();
          events->clear();
          done(std::nullopt);
        },
        kCancelled);
  }

 private:
  asio::awaitable<Result<void>> set_description(const SessionDescription& description, Side side) {
    return on_signaling<Result<void>>(
        [connection = connection_, watch = transport_watch_, description, side](StackCompletion<Result<void>> done) {
          auto parsed = to_stack(description);
          if (!parsed) return done(unexpected(std::move(parsed.error())));
          const rtc::scoped_refptr<rtc::RefCountedObject<SetDescriptionObserver>> observer(
              new rtc::RefCountedObject<SetDescriptionObserver>(done));
          if (side == Side::remote) {
            connection->SetRemoteDescription(std::move(*parsed), observer);
          } else {
            connection->SetLocalDescription(std::move(*parsed), observer);
          }
          watch->attach(*connection);
        },
        unexpected(kCancelled));
  }

  // Runs `start` on the signaling thread, where the stack expects its calls.
  template <class T, class Start>
  asio::awaitable<T> on_signaling(Start start, T cancelled_value) const {
    return await_stack<T>(
        [thread = signaling_thread_, start = std::move(start)](StackCompletion<T> done) mutable {
          thread->PostTask([start = std::move(start), done = std::move(done)]() mutable { start(std::move(done)); });
        },
        std::move(cancelled_value));
  }

  StackConnection connection_;
  std::unique_ptr<ConnectionObserver> observer_;
  std::shared_ptr<ConnectionEvents> events_;
  std::shared_ptr<TransportWatch> transport_watch_;
  rtc::Thread* signaling_thread_;
  const std::optional<std::string> nat_1to1_address_;
};

}  // namespace

Result<std::shared_ptr<PeerConnection>> make_native_peer_connection(const CreateStackConnection& create,
                                                                    rtc::Thread* signaling_thread,
                                                                    std::optional<std::string> nat_1to1_address) {
  auto events = std::make_shared<ConnectionEvents>();
  auto observer = std::make_unique<ConnectionObserver>(events, signaling_thread);
  auto created = create(observer.get());
  if (!created.ok()) return unexpected(std::string(created.error().message()));
  observer->attach(created.value().get());
  return std::make_shared<NativePeerConnection>(created.MoveValue(), std::move(observer), std::move(events),
                                                signaling_thread, std::move(nat_1to1_address));
}

}  // namespace tessaly::rtc_adapter::native

#include "rtc/native/data_channel.hpp"

#include "rtc/native/callback_slot.hpp"

#include <media/sctp/sctp_transport_internal.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <utility>

namespace tessaly::rtc_adapter::native {
namespace {

constexpr const char* kQueueFull = "the send queue is full";

// What the stack's observer and our handle share; outlives either of them.
struct ChannelEvents {
  std::atomic<bool> open{false};
  OnceSlot opened;
  CallbackSlot<std::span<const std::byte>> message;
  CallbackSlot<> closed;
  CallbackSlot<std::string_view> error;

  void clear() {
    opened.clear();
    message.clear();
    closed.clear();
    error.clear();
  }
};

// Firefox and aiortc end a test by aborting the association: that is the
// peer closing, not a failure of ours.
bool is_peer_abort(const webrtc::RTCError& error) {
  return error.error_detail() == webrtc::RTCErrorDetailType::SCTP_FAILURE &&
         error.sctp_cause_code() == static_cast<std::uint16_t>(cricket::SctpErrorCauseCode::kUserInitiatedAbort);
}

// Runs on the signaling thread.
class ChannelObserver final : public webrtc::DataChannelObserver {
 public:
  ChannelObserver(webrtc::DataChannelInterface* channel, std::shared_ptr<ChannelEvents> events)
      : channel_(channel), events_(std::move(events)) {}

  void OnStateChange() override {
    switch (channel_->state()) {
      case webrtc::DataChannelInterface::kOpen:
        events_->open = true;
        events_->opened.happen();
        break;
      case webrtc::DataChannelInterface::kClosed: {
        events_->open = false;
        if (const auto error = channel_->error(); !error.ok() && !is_peer_abort(error)) {
          events_->error.invoke(error.message());
        }
        events_->closed.invoke();
        // Closed is final; letting go of the handlers frees what they hold,
        // the channel itself among it.
        events_->clear();
        break;
      }
      case webrtc::DataChannelInterface::kConnecting:
      case webrtc::DataChannelInterface::kClosing: events_->open = false; break;
    }
  }

  void OnMessage(const webrtc::DataBuffer& buffer) override {
    events_->message.invoke(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(buffer.data.cdata()), buffer.size()));
  }

 private:
  webrtc::DataChannelInterface* channel_;
  std::shared_ptr<ChannelEvents> events_;
};

class NativeDataChannel final : public DataChannel {
 public:
  NativeDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel, rtc::Thread* signaling_thread,
                    std::size_t largest_message)
      : channel_(std::move(channel)),
        signaling_thread_(signaling_thread),
        largest_message_(largest_message),
        label_(channel_->label()),
        id_(static_cast<std::uint16_t>(channel_->id())),
        events_(std::make_shared<ChannelEvents>()),
        observer_(std::make_unique<ChannelObserver>(channel_.get(), events_)) {}

  // The stack hands the observer what it received so far at once, so this
  // waits until the handlers are in place.
  void start_events() {
    channel_->RegisterObserver(observer_.get());
    // The stack reports only changes from here on.
    observer_->OnStateChange();
  }

  ~NativeDataChannel() override {
    events_->clear();
    // The stack lets go of the observer on its own thread, after which the
    // observer may go; posting keeps a call from inside a handler safe.
    signaling_thread_->PostTask(
        [channel = std::move(channel_), observer = std::move(observer_)] { channel->UnregisterObserver(); });
  }

  const std::string& label() const override { return label_; }
  std::uint16_t id() const override { return id_; }
  bool is_open() const override { return events_->open; }

  Result<std::size_t> send_binary(std::span<const std::byte> message) override {
    if (message.size() > largest_message_) {
      return unexpected(fmt::format("the message of {} bytes is over the connection's limit of {} bytes",
                                    message.size(), largest_message_));
    }
    // The stack writes an error line of its own for each message its queue
    // cannot take; a peer that stops reading would have one per probe.
    if (channel_->buffered_amount() + message.size() > webrtc::DataChannelInterface::MaxSendQueueSize()) {
      return unexpected(std::string(kQueueFull));
    }
    const webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(message.data()),
                                                           message.size()),
                                    /*binary=*/true);
    if (!channel_->Send(buffer)) {
      return unexpected(std::string(is_open() ? kQueueFull : "data channel is not open"));
    }
    return message.size();
  }

  void on_open(std::function<void()> handler) override { events_->opened.set(std::move(handler)); }
  void on_message(std::function<void(std::span<const std::byte>)> handler) override {
    events_->message.set(std::move(handler));
  }
  void on_close(std::function<void()> handler) override { events_->closed.set(std::move(handler)); }
  void on_error(std::function<void(std::string_view)> handler) override { events_->error.set(std::move(handler)); }

 private:
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  rtc::Thread* signaling_thread_;
  const std::size_t largest_message_;
  const std::string label_;
  const std::uint16_t id_;
  std::shared_ptr<ChannelEvents> events_;
  std::unique_ptr<ChannelObserver> observer_;
};

}  // namespace

void announce_data_channel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel, rtc::Thread* signaling_thread,
                           std::size_t largest_message,
                           const std::function<void(std::shared_ptr<DataChannel>)>& announce) {
  auto ours = std::make_shared<NativeDataChannel>(std::move(channel), signaling_thread, largest_message);
  announce(ours);
  ours->start_events();
}

}  // namespace tessaly::rtc_adapter::native

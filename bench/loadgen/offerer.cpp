/*
 * Implements shards and links on the native WebRTC stack. Each shard owns a network thread that
 * also serves as signaling thread, a worker thread and a peer connection factory; each link is an
 * offering peer with one unordered, never-retransmitted data channel. Set-up calls block their
 * caller on promises that stack callbacks fulfil. For shard-driven probing a ticker thread posts
 * one task per slot to the stack thread, which sends on the links in that slot; answers come back
 * through OnMessage, are matched by sequence number to a ring of send times, and feed the shard's
 * histogram and timeline.
 */
#include "offerer.hpp"

#include "base/usable_cpus.hpp"
#include "cpu_affinity.hpp"
#include "probe.hpp"

#include <api/create_peerconnection_factory.h>
#include <api/jsep.h>
#include <api/make_ref_counted.h>
#include <api/peer_connection_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <rtc_base/physical_socket_server.h>
#include <rtc_base/thread.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tessaly::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Answers are matched to their probe's send time by sequence number; older
// than this many intervals counts as lost.
constexpr std::size_t kSendTimeWindow = 1024;
// Each interval is cut into this many slots, and each link sends in one of them.
constexpr std::size_t kSlots = 16;

// Only differences of two readings are used, turned into microseconds by dividing by 1000.
std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// Wall-clock time for the probe's timestamp field, unlike the steady clock the round trips are
// timed with.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A probe as the test page writes it, padded with `data` to the payload size
// when that leaves room for the key.
std::string probe_text(std::uint64_t seq, std::size_t payload_bytes) {
  auto text = fmt::format(R"({{"seq":{},"timestamp":{})", seq, wall_ms());
  // Length of ,"data":"" without the string's terminating zero: 10 characters.
  constexpr std::size_t kDataFrame = sizeof(R"(,"data":"")") - 1;
  // E.g. a 40-character head and a payload of 100: 100 >= 51, so after ,"data":" the text is 49
  // long, 49 x's bring it to 98, and the quote and brace make exactly 100. At 51 the data string
  // is empty; below it there is no data key and the probe can exceed payload_bytes.
  if (payload_bytes >= text.size() + kDataFrame + 1) {
    text += R"(,"data":")";
    text.append(payload_bytes - text.size() - 2, 'x');
    text += '"';
  }
  text += '}';
  return text;
}

template <class T>
Result<T> wait_for(std::future<Result<T>>& future, std::chrono::milliseconds timeout, const char* what) {
  // Blocks the calling thread, not the stack thread, so the stack can fulfil the promise
  // meanwhile.
  if (future.wait_for(timeout) != std::future_status::ready) return unexpected(fmt::format("{} timed out", what));
  return future.get();
}

// Turns the stack's completion callback into a promise that the blocked caller waits on.
class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  std::promise<Result<void>> done;
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    done.set_value(error.ok() ? Result<void>() : unexpected(std::string(error.message())));
  }
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::promise<Result<void>> done;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    done.set_value(error.ok() ? Result<void>() : unexpected(std::string(error.message())));
  }
};

class CreateOfferObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::promise<Result<std::unique_ptr<webrtc::SessionDescriptionInterface>>> done;
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    // Takes ownership of the description the stack hands over on success.
    done.set_value(std::unique_ptr<webrtc::SessionDescriptionInterface>(description));
  }
  void OnFailure(webrtc::RTCError error) override { done.set_value(unexpected(std::string(error.message()))); }
};

// Looks for work without ever sleeping. On one machine every datagram the
// server sends is delivered into our socket by the server's own CPU, and a
// sleeping reader makes it pay for the wake-up too; across a real network no
// answer ever wakes its client.
class PollingSocketServer final : public rtc::PhysicalSocketServer {
 public:
  // The requested wait time is ignored and every wait polls with zero timeout, so the network
  // thread spins instead of blocking.
  bool Wait(webrtc::TimeDelta, bool process_io) override {
    return PhysicalSocketServer::Wait(webrtc::TimeDelta::Zero(), process_io);
  }
};

// As in the server: the stack's network and signaling work share one
// thread, kept on a CPU of its own, so that a probe and its answer cross no
// thread boundary and the load generator adds as little as it can to the
// round trips it measures.
struct ShardThreads {
  std::unique_ptr<rtc::Thread> network;
  // A plain thread; only the network thread carries a socket server.
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();

  ShardThreads(int index, std::optional<int> cpu, Waiting waiting)
      : network(waiting == Waiting::polls ? std::make_unique<rtc::Thread>(std::make_unique<PollingSocketServer>())
                                          : rtc::Thread::CreateWithSocketServer()) {
    network->SetName(fmt::format("lg{}-network", index), nullptr);
    worker->SetName(fmt::format("lg{}-worker", index), nullptr);
    if (!network->Start() || !worker->Start()) throw std::runtime_error("the stack's threads cannot be started");
    // Run on the network thread because keep_calling_thread_on pins whichever thread calls it; its
    // result is ignored, so an unpinned thread just runs on.
    if (cpu) network->BlockingCall([&] { keep_calling_thread_on(*cpu); });
  }
};

class NativeShard;

// Every callback runs on the shard's one stack thread, and so do the sends:
// the probe state needs no lock.
class NativeLink final : public Link, public webrtc::PeerConnectionObserver, public webrtc::DataChannelObserver {
 public:
  NativeLink(NativeShard& shard, std::size_t slot) : shard_(shard), slot_(slot) {}
  ~NativeLink() override {
    close();
    // The connection goes before the state its callbacks touch.
    channel_ = nullptr;
    pc_ = nullptr;
  }

  Result<std::string> make_offer(std::chrono::milliseconds timeout) override;
  Result<void> accept_answer(const std::string& sdp, std::chrono::milliseconds timeout) override;

  bool wait_open(std::chrono::milliseconds timeout) override {
    // The future is shared so wait_open can be called more than once; true once the channel has
    // reached open, even if it has closed since.
    return opened_future_.wait_for(timeout) == std::future_status::ready;
  }

  LinkCounts counts() const override;
  bool round_trip(std::size_t payload_bytes, std::chrono::milliseconds timeout) override;

  void close() override {
    if (channel_) channel_->UnregisterObserver();
    // Unregistering first keeps channel state changes during Close from reaching this object.
    if (pc_) pc_->Close();
  }

  std::size_t slot() const { return slot_; }
  bool is_open() const { return channel_ && channel_->state() == webrtc::DataChannelInterface::kOpen; }
  // A link that has sent nothing counts as answered, so resync leaves it alone.
  bool last_answered() const { return counts_.sent == 0 || last_answered_; }

  // On the shard's stack thread.
  void send_probe(std::size_t payload_bytes) {
    const auto seq = next_seq_++;
    const auto sent_at = now_ns();
    // The send time is stored, and the sequence number used up, even when Send fails; the ring
    // slot of seq is always overwritten.
    send_times_[seq % kSendTimeWindow] = sent_at;
    // Only a send the stack accepted is counted and becomes the probe that resync and round_trip
    // wait on.
    if (channel_->Send(webrtc::DataBuffer(probe_text(seq, payload_bytes)))) {
      ++counts_.sent;
      shard_timeline().sent(sent_at);
      last_seq_ = seq;
      last_answered_ = false;
    }
  }

  // webrtc::PeerConnectionObserver
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    // exchange lets the promise be set only once, even if gathering completes again.
    if (state == webrtc::PeerConnectionInterface::kIceGatheringComplete && !gathered_.exchange(true)) {
      gathered_promise_.set_value();
    }
  }

  // webrtc::DataChannelObserver
  void OnStateChange() override {
    if (channel_->state() == webrtc::DataChannelInterface::kOpen && !opened_.exchange(true)) {
      opened_promise_.set_value();
    }
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override;

 private:
  Timeline& shard_timeline();

  NativeShard& shard_;
  const std::size_t slot_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;

  std::atomic<bool> gathered_{false};
  std::promise<void> gathered_promise_;
  std::atomic<bool> opened_{false};
  std::promise<void> opened_promise_;
  std::shared_future<void> opened_future_ = opened_promise_.get_future().share();

  std::uint64_t next_seq_ = 0;
  std::uint64_t last_seq_ = 0;
  bool last_answered_ = false;
  std::optional<std::promise<void>> answer_waiter_;  // set by round_trip()
  LinkCounts counts_;
  // Ring of send times indexed by seq % kSendTimeWindow; the slot of seq k is reused by seq k +
  // 1024.
  std::array<std::int64_t, kSendTimeWindow> send_times_{};
};

// One factory and stack thread serving many links; links_, round_trips_ and timeline_ are touched
// on the stack thread once probing starts.
class NativeShard final : public Shard {
 public:
  NativeShard(int index, std::optional<int> cpu, Waiting waiting) : threads_(index, cpu, waiting) {
    webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = threads_.network.get();
    dependencies.worker_thread = threads_.worker.get();
    // Giving the network thread as signaling thread is what makes every PeerConnectionObserver
    // callback run on the thread where send_probe runs.
    dependencies.signaling_thread = threads_.network.get();
    dependencies.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
    if (!factory_) throw std::runtime_error("the peer connection factory cannot be made");
  }

  ~NativeShard() override { stop_probing(); }

  std::shared_ptr<Link> create_link(Probing probing) override {
    // by_owner links get slot 0 but are not kept in links_, so the ticker and resync never see
    // them; their owner probes through round_trip.
    if (probing == Probing::by_owner) return std::make_shared<NativeLink>(*this, 0);
    std::lock_guard lock(links_mutex_);
    // Slots follow creation order: the 17th link shares slot 0 with the first, spreading links
    // evenly over the interval.
    auto link = std::make_shared<NativeLink>(*this, links_.size() % kSlots);
    links_.push_back(link);
    return link;
  }

  void start_probing(ProbeSchedule schedule) override {
    ticker_stop_ = false;
    // timeline_ belongs to the stack thread, so it is started there.
    threads_.network->BlockingCall([this] { timeline_.start(now_ns()); });
    ticker_ = std::thread([this, schedule] {
      // E.g. a 100 ms interval gives 6.25 ms slots; tick n serves slot n % 16, so each link sends
      // once per interval.
      const auto slot_length = schedule.interval / kSlots;
      // Deadlines step from the start, not from each wake-up, so late wake-ups do not drift the
      // schedule; sleep_until returns at once for a past deadline, letting the ticker catch up.
      auto deadline = Clock::now();
      for (std::uint64_t tick = 0; !ticker_stop_; ++tick) {
        std::this_thread::sleep_until(deadline);
        const auto slot = tick % kSlots;
        // Sending is posted rather than done here, so probe state is only ever touched on the
        // stack thread.
        threads_.network->PostTask([this, slot, bytes = schedule.payload_bytes] {
          for (const auto& link : links_) {
            if (link->slot() == slot && link->is_open()) link->send_probe(bytes);
          }
        });
        deadline += slot_length;
      }
    });
  }

  void stop_probing() override {
    // Only the ticker stops; tasks it already posted still send.
    ticker_stop_ = true;
    // The joinable check makes a call without start_probing, or a second call as from the
    // destructor, a no-op.
    if (ticker_.joinable()) ticker_.join();
  }

  bool resync() override {
    return threads_.network->BlockingCall([this] {
      bool all_answered = true;
      for (const auto& link : links_) {
        // Closed links and those whose last probe was answered are skipped; the others get a
        // zero-byte probe, which gets no data padding. The result is true only for a round with
        // nothing left to resend.
        if (!link->is_open() || link->last_answered()) continue;
        all_answered = false;
        link->send_probe(0);
      }
      return all_answered;
    });
  }

  LatencyHistogram round_trips() const override {
    // Copied on the stack thread, so the caller gets a snapshot no send or answer is changing.
    return threads_.network->BlockingCall([this] { return round_trips_; });
  }

  Timeline timeline() const override {
    return threads_.network->BlockingCall([this] { return timeline_; });
  }

  webrtc::PeerConnectionFactoryInterface& factory() { return *factory_; }
  rtc::Thread& stack_thread() { return *threads_.network; }
  void record_round_trip(std::int64_t sent_at, std::uint64_t micros) {
    round_trips_.record(micros);
    timeline_.answered(sent_at, static_cast<std::uint32_t>(micros));
  }
  Timeline& timeline_on_stack_thread() { return timeline_; }

 private:
  ShardThreads threads_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::mutex links_mutex_;  // creation only; probing starts after the last link is made
  std::vector<std::shared_ptr<NativeLink>> links_;
  LatencyHistogram round_trips_;  // stack thread
  Timeline timeline_;             // stack thread
  std::atomic<bool> ticker_stop_{false};
  std::thread ticker_;
};

Result<std::string> NativeLink::make_offer(std::chrono::milliseconds timeout) {
  webrtc::PeerConnectionInterface::RTCConfiguration configuration;
  // This link is the connection's observer, so gathering progress arrives in OnIceGatheringChange.
  auto created = shard_.factory().CreatePeerConnectionOrError(configuration, webrtc::PeerConnectionDependencies(this));
  if (!created.ok()) return unexpected(std::string(created.error().message()));
  pc_ = created.MoveValue();

  webrtc::DataChannelInit init;
  // Unordered and never retransmitted: a lost probe stays lost and shows up in the counts instead
  // of as a delayed answer.
  init.ordered = false;
  init.maxRetransmits = 0;
  auto channel = pc_->CreateDataChannelOrError("udp-test", &init);
  if (!channel.ok()) return unexpected(std::string(channel.error().message()));
  channel_ = channel.MoveValue();
  channel_->RegisterObserver(this);

  auto offer_observer = rtc::make_ref_counted<CreateOfferObserver>();
  auto offer_future = offer_observer->done.get_future();
  pc_->CreateOffer(offer_observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  auto offer = wait_for(offer_future, timeout, "creating the offer");
  if (!offer) return unexpected(offer.error());

  // Gathering starts with SetLocalDescription; the offer is returned only once it completes, so
  // all candidates are in the SDP and OnIceCandidate has nothing to forward.
  auto gathered = gathered_promise_.get_future();
  auto local_observer = rtc::make_ref_counted<SetLocalObserver>();
  auto local_future = local_observer->done.get_future();
  pc_->SetLocalDescription(std::move(*offer), local_observer);
  if (auto set = wait_for(local_future, timeout, "setting the offer"); !set) return unexpected(set.error());
  if (gathered.wait_for(timeout) != std::future_status::ready) return unexpected(std::string("gathering timed out"));

  std::string sdp;
  // local_description is read on the stack thread, where the connection's state lives.
  const bool written = shard_.stack_thread().BlockingCall([&] { return pc_->local_description()->ToString(&sdp); });
  if (!written) return unexpected(std::string("the offer cannot be written"));
  return sdp;
}

Result<void> NativeLink::accept_answer(const std::string& sdp, std::chrono::milliseconds timeout) {
  webrtc::SdpParseError error;
  auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &error);
  // Parser errors keep the parser's own description.
  if (!answer) return unexpected("unparsable answer: " + error.description);
  auto observer = rtc::make_ref_counted<SetRemoteObserver>();
  auto future = observer->done.get_future();
  pc_->SetRemoteDescription(std::move(answer), observer);
  return wait_for(future, timeout, "setting the answer");
}

Timeline& NativeLink::shard_timeline() { return shard_.timeline_on_stack_thread(); }

LinkCounts NativeLink::counts() const {
  // counts_ has no lock, so it is copied on the stack thread.
  return shard_.stack_thread().BlockingCall([this] { return counts_; });
}

bool NativeLink::round_trip(std::size_t payload_bytes, std::chrono::milliseconds timeout) {
  auto answered = shard_.stack_thread().BlockingCall([&] {
    // The waiter is armed on the stack thread before the probe is sent, so its answer cannot
    // arrive in between.
    answer_waiter_.emplace();
    auto future = answer_waiter_->get_future();
    send_probe(payload_bytes);
    return future;
  });
  // Ready only when the answer to this probe's seq arrives; a send the stack refused leaves it
  // waiting until the timeout.
  return answered.wait_for(timeout) == std::future_status::ready;
}

void NativeLink::OnMessage(const webrtc::DataBuffer& buffer) {
  // Messages read_probe cannot read are dropped and not counted as answers.
  const auto reply = read_probe({reinterpret_cast<const char*>(buffer.data.cdata()), buffer.size()});
  if (!reply) return;
  ++counts_.answered;
  // Keeps the highest count the server reported, since unordered delivery can bring an older reply
  // after a newer one.
  if (reply->s_rx > counts_.server_s_rx) counts_.server_s_rx = reply->s_rx;
  // Only the answer to the latest send settles last_answered_ and wakes round_trip; answers to
  // earlier probes are still counted above.
  if (reply->seq == last_seq_ && !last_answered_) {
    last_answered_ = true;
    if (answer_waiter_) answer_waiter_->set_value();
    answer_waiter_.reset();
  }
  // E.g. with next_seq_ at 2000, replies for seq 976 to 1999 are timed; older ones are not, as
  // their ring slot may hold a newer send time.
  if (reply->seq < next_seq_ && next_seq_ - reply->seq <= kSendTimeWindow) {
    const auto sent_at = send_times_[reply->seq % kSendTimeWindow];
    shard_.record_round_trip(sent_at, static_cast<std::uint64_t>((now_ns() - sent_at) / 1000));
  }
}

}  // namespace

std::unique_ptr<Shard> make_shard(int index, Waiting waiting) {
  // Computed once per process; shards take CPUs round-robin, e.g. with 6 CPUs shard 7 gets
  // cpus[1], and an empty list leaves shards unpinned.
  static const auto cpus = usable_cpus();
  std::optional<int> cpu;
  if (!cpus.empty()) cpu = cpus[static_cast<std::size_t>(index) % cpus.size()];
  return std::make_unique<NativeShard>(index, cpu, waiting);
}

}  // namespace tessaly::bench

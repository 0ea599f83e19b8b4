#include "rtc/native_engine.hpp"

#include "base/usable_cpus.hpp"
#include "rtc/native/lean_sockets.hpp"
#include "rtc/native/log_bridge.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/sctp_transports.hpp"
#include "rtc/native/stack_completion.hpp"

#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/task_queue/pending_task_safety_flag.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <p2p/client/basic_port_allocator.h>
#include <rtc_base/network.h>
#include <rtc_base/thread.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tessaly::rtc_adapter::native {
namespace {

namespace asio = boost::asio;

// The interfaces of one thread set, watched once for all its connections.
// Lives on the set's network thread.
class SharedNetworks final : public sigslot::has_slots<> {
 public:
  explicit SharedNetworks(rtc::SocketFactory* socket_factory) : manager_(socket_factory) {
    // Connected first, so it is up to date before any connection hears of a change.
    manager_.SignalNetworksChanged.connect(this, &SharedNetworks::on_changed);
    manager_.StartUpdating();
  }

  rtc::BasicNetworkManager& manager() { return manager_; }
  bool announced() const { return announced_; }

 private:
  void on_changed() { announced_ = true; }

  rtc::BasicNetworkManager manager_;
  bool announced_ = false;
};

// The stack's network and signaling work share one thread: a message and its
// answer then cross no thread boundary, which is most of what each probe cost.
struct StackThreads {
  std::unique_ptr<rtc::Thread> network = rtc::Thread::CreateWithSocketServer();
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
  std::unique_ptr<SharedNetworks> networks;
  std::unique_ptr<LeanSocketFactory> sockets;
};

// Shared by every engine and kept for the life of the process: peer
// connections and the handles to them may outlive their engine, and a thread
// of the stack must never have to stop itself. Nothing here waits for the
// threads: what each needs is made by its first task, and every later task
// runs after it.
const std::vector<StackThreads>& stack_thread_sets() {
  static const std::vector<StackThreads>* sets = [] {
    // Several sets per CPU, each thread free to move. A connection stays on
    // its set for good and the scheduler moves only whole threads: with one
    // set per CPU, the set that shared its CPU with another busy program got
    // half of that CPU while the other had time to spare, and its connections
    // fell behind. Smaller sets even out; kept on one CPU, a thread could not
    // leave it at all.
    // These threads live as long as the process and may still be releasing a
    // connection's DTLS state while it exits; OpenSSL's own exit handler would
    // free its locks under them. Before any of them can first touch OpenSSL.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    auto* started = new std::vector<StackThreads>(kThreadSetsPerCpu * usable_cpu_count());
    for (std::size_t i = 0; i < started->size(); ++i) {
      auto& threads = (*started)[i];
      threads.network->SetName(fmt::format("webrtc-net-{}", i), nullptr);
      threads.worker->SetName(fmt::format("webrtc-work-{}", i), nullptr);
      if (!threads.network->Start() || !threads.worker->Start()) {
        throw std::runtime_error("the WebRTC stack's threads cannot be started");
      }
      threads.network->PostTask([&threads] {
        threads.networks = std::make_unique<SharedNetworks>(threads.network->socketserver());
        threads.sockets = std::make_unique<LeanSocketFactory>(threads.network->socketserver());
      });
    }
    return started;
  }();
  return *sets;
}

// What one connection gathers on: the shared interfaces, cut to those whose
// address the filter accepts. A manager of its own, because the stack tells
// every session of a manager about the networks again whenever one more
// session starts; during a crowd of offers each connection then opened
// sockets many times over.
class ConnectionNetworks final : public rtc::NetworkManager, public sigslot::has_slots<> {
 public:
  ConnectionNetworks(SharedNetworks& shared, rtc::Thread* network_thread, std::function<bool(std::string_view)> filter)
      : shared_(shared), network_thread_(network_thread), filter_(std::move(filter)) {}

  void StartUpdating() override {
    if (updating_++ == 0) shared_.manager().SignalNetworksChanged.connect(this, &ConnectionNetworks::announce);
    // Each new session waits for this first word, as from any manager.
    if (shared_.announced()) network_thread_->PostTask(webrtc::SafeTask(safety_.flag(), [this] { announce(); }));
  }
  void StopUpdating() override {
    if (updating_ > 0 && --updating_ == 0) shared_.manager().SignalNetworksChanged.disconnect(this);
  }

  std::vector<const rtc::Network*> GetNetworks() const override { return filtered(shared_.manager().GetNetworks()); }
  // The stack falls back to these when no interface is left.
  std::vector<const rtc::Network*> GetAnyAddressNetworks() override {
    return filtered(shared_.manager().GetAnyAddressNetworks());
  }
  bool GetDefaultLocalAddress(int family, rtc::IPAddress* address) const override {
    return shared_.manager().GetDefaultLocalAddress(family, address);
  }

 private:
  void announce() { SignalNetworksChanged(); }

  std::vector<const rtc::Network*> filtered(std::vector<const rtc::Network*> networks) const {
    if (!filter_) return networks;
    std::erase_if(networks, [this](const rtc::Network* network) { return !filter_(network->GetBestIP().ToString()); });
    return networks;
  }

  SharedNetworks& shared_;
  rtc::Thread* network_thread_;
  const std::function<bool(std::string_view)> filter_;
  int updating_ = 0;
  webrtc::ScopedTaskSafety safety_;
};

// Holds the connection's network manager in a base of its own, so that it
// outlives the sessions the allocator tears down.
struct OwnedNetworks {
  std::unique_ptr<ConnectionNetworks> networks;
};

class ConnectionPortAllocator final : private OwnedNetworks, public cricket::BasicPortAllocator {
 public:
  ConnectionPortAllocator(std::unique_ptr<ConnectionNetworks> own, rtc::PacketSocketFactory* socket_factory)
      : OwnedNetworks{std::move(own)}, cricket::BasicPortAllocator(networks.get(), socket_factory) {}

 private:
  // The stack paces its gathering phases (UDP, relay, TCP) 50 ms apart, and
  // the answer waits for the last. Only the first finds anything here (no
  // relay server, no TCP), so the pacing would only hold every answer back.
  cricket::PortAllocatorSession* CreateSessionInternal(absl::string_view content_name, int component,
                                                       absl::string_view ice_ufrag,
                                                       absl::string_view ice_pwd) override {
    set_step_delay(0);
    return cricket::BasicPortAllocator::CreateSessionInternal(content_name, component, ice_ufrag, ice_pwd);
  }
};

// The stack's factory on one set of threads, with what its connections share.
// Everything but its construction happens on the set's network thread, which
// is also the signaling thread: there the stack's calls run in line, where
// from any other thread each would wait for that one.
class Shard final : public std::enable_shared_from_this<Shard> {
 public:
  Shard(const StackThreads& threads, std::shared_ptr<const EngineOptions> options)
      : threads_(threads), options_(std::move(options)) {}

  // The last handle may go on any thread; the factory's proxy would wait for
  // the signaling thread to let go of it there.
  ~Shard() {
    threads_.network->PostTask([factory = std::move(factory_)]() mutable { factory = nullptr; });
  }

  void start() {
    threads_.network->PostTask([self = shared_from_this()] { self->make_factory(); });
  }

  void create_peer_connection(webrtc::PeerConnectionInterface::RTCConfiguration configuration,
                              StackCompletion<Result<std::shared_ptr<PeerConnection>>> done) {
    threads_.network->PostTask([self = shared_from_this(), configuration = std::move(configuration),
                                done = std::move(done)] { done(self->create_here(configuration)); });
  }

 private:
  void make_factory() {
    webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = threads_.network.get();
    dependencies.worker_thread = threads_.worker.get();
    dependencies.signaling_thread = threads_.network.get();
    dependencies.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    // The factory owns it and keeps it as long as any of its connections lives.
    auto packet_socket_factory = std::make_unique<rtc::BasicPacketSocketFactory>(threads_.sockets.get());
    packet_socket_factory_ = packet_socket_factory.get();
    dependencies.packet_socket_factory = std::move(packet_socket_factory);
    dependencies.sctp_factory = make_sctp_transport_factory(threads_.network.get());
    factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
    if (factory_ && options_->gather_loopback) {
      webrtc::PeerConnectionFactoryInterface::Options factory_options;
      factory_options.network_ignore_mask = 0;
      factory_->SetOptions(factory_options);
    }
  }

  Result<std::shared_ptr<PeerConnection>> create_here(
      const webrtc::PeerConnectionInterface::RTCConfiguration& configuration) const {
    // Without it the stack's RTCP, NACK and congestion-feedback machinery is missing.
    if (!factory_) return unexpected(std::string("Failed to register default interceptors"));
    auto create = [&](webrtc::PeerConnectionObserver* observer) {
      webrtc::PeerConnectionDependencies dependencies(observer);
      dependencies.allocator = port_allocator();
      return factory_->CreatePeerConnectionOrError(configuration, std::move(dependencies));
    };
    return make_native_peer_connection(create, threads_.network.get(), options_->nat_1to1_address);
  }

  // One per connection, so that the port range holds for each of them.
  std::unique_ptr<cricket::PortAllocator> port_allocator() const {
    auto networks = std::make_unique<ConnectionNetworks>(*threads_.networks, threads_.network.get(),
                                                         options_->candidate_address_filter);
    auto allocator = std::make_unique<ConnectionPortAllocator>(std::move(networks), packet_socket_factory_);
    // UDP only: over TCP nothing is ever lost, and a browser whose UDP is
    // blocked would pick a TCP pair and measure no loss at all.
    allocator->set_flags(allocator->flags() | cricket::PORTALLOCATOR_DISABLE_TCP);
    if (options_->port_range) allocator->SetPortRange(options_->port_range->min, options_->port_range->max);
    return allocator;
  }

  const StackThreads& threads_;
  const std::shared_ptr<const EngineOptions> options_;
  rtc::PacketSocketFactory* packet_socket_factory_ = nullptr;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

class NativeEngine final : public RtcApi {
 public:
  explicit NativeEngine(EngineOptions options) {
    const auto shared_options = std::make_shared<const EngineOptions>(std::move(options));
    shards_.reserve(stack_thread_sets().size());
    for (const auto& threads : stack_thread_sets()) {
      shards_.push_back(std::make_shared<Shard>(threads, shared_options));
      shards_.back()->start();
    }
  }

  asio::awaitable<Result<std::shared_ptr<PeerConnection>>> create_peer_connection(
      std::vector<IceServer> ice_servers) const override {
    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    for (const auto& server : ice_servers) {
      webrtc::PeerConnectionInterface::IceServer stack_server;
      stack_server.urls.push_back(server.url);
      stack_server.username = server.username;
      stack_server.password = server.credential;
      configuration.servers.push_back(std::move(stack_server));
    }
    auto shard = shards_[next_shard_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
    return await_stack<Result<std::shared_ptr<PeerConnection>>>(
        [shard = std::move(shard), configuration = std::move(configuration)](auto done) mutable {
          shard->create_peer_connection(std::move(configuration), std::move(done));
        },
        unexpected(std::string("operation cancelled")));
  }

 private:
  std::vector<std::shared_ptr<Shard>> shards_;
  mutable std::atomic<std::size_t> next_shard_{0};
};

}  // namespace
}  // namespace tessaly::rtc_adapter::native

namespace tessaly::rtc_adapter {

std::shared_ptr<RtcApi> make_native_engine(EngineOptions options) {
  // Before the stack's first record, which its threads already write.
  native::install_log_bridge();
  return std::make_shared<native::NativeEngine>(std::move(options));
}

}  // namespace tessaly::rtc_adapter

#include "rtc/engine.hpp"

#include "rtc/log_bridge.hpp"
#include "rtc/native_peer_connection.hpp"

#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <p2p/client/basic_port_allocator.h>
#include <rtc_base/network.h>
#include <rtc_base/thread.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sched.h>

namespace tessaly::rtc {
namespace {

// The stack's network and signaling work share one thread: a message and its
// answer then cross no thread boundary, which is most of what each probe cost.
struct StackThreads {
  std::unique_ptr<::rtc::Thread> network = ::rtc::Thread::CreateWithSocketServer();
  std::unique_ptr<::rtc::Thread> worker = ::rtc::Thread::Create();
};

// One set per CPU this process may run on, so that the connections' traffic
// spreads over all of them.
std::size_t stack_thread_set_count() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus)));
}

// Shared by every engine and kept for the life of the process: peer
// connections and the handles to them may outlive their engine, and a thread
// of the stack must never have to stop itself.
const std::vector<StackThreads>& stack_thread_sets() {
  static const std::vector<StackThreads>* sets = [] {
    auto* started = new std::vector<StackThreads>(stack_thread_set_count());
    for (std::size_t i = 0; i < started->size(); ++i) {
      auto& threads = (*started)[i];
      threads.network->SetName(fmt::format("webrtc-net-{}", i), nullptr);
      threads.worker->SetName(fmt::format("webrtc-work-{}", i), nullptr);
      if (!threads.network->Start() || !threads.worker->Start()) {
        throw std::runtime_error("the WebRTC stack's threads cannot be started");
      }
    }
    return started;
  }();
  return *sets;
}

// Lets through only the interfaces whose address the filter accepts.
class FilteredNetworkManager final : public ::rtc::BasicNetworkManager {
 public:
  FilteredNetworkManager(::rtc::SocketFactory* socket_factory, std::function<bool(std::string_view)> filter)
      : ::rtc::BasicNetworkManager(socket_factory), filter_(std::move(filter)) {}

  std::vector<const ::rtc::Network*> GetNetworks() const override {
    return filtered(::rtc::BasicNetworkManager::GetNetworks());
  }
  // The stack falls back to these when no interface is left.
  std::vector<const ::rtc::Network*> GetAnyAddressNetworks() override {
    return filtered(::rtc::BasicNetworkManager::GetAnyAddressNetworks());
  }

 private:
  std::vector<const ::rtc::Network*> filtered(std::vector<const ::rtc::Network*> networks) const {
    if (!filter_) return networks;
    std::erase_if(networks, [this](const ::rtc::Network* network) { return !filter_(network->GetBestIP().ToString()); });
    return networks;
  }

  std::function<bool(std::string_view)> filter_;
};

// The stack's factory on one set of threads, with what its connections share.
class Shard {
 public:
  Shard(const StackThreads& threads, const EngineOptions& options) : threads_(threads) {
    webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = threads_.network.get();
    dependencies.worker_thread = threads_.worker.get();
    dependencies.signaling_thread = threads_.network.get();
    dependencies.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    // Made on the network thread, where they are used; the factory owns them
    // and keeps them as long as any of its connections lives.
    threads_.network->BlockingCall([&] {
      auto* socket_server = threads_.network->socketserver();
      auto network_manager = std::make_unique<FilteredNetworkManager>(socket_server, options.candidate_address_filter);
      auto packet_socket_factory = std::make_unique<::rtc::BasicPacketSocketFactory>(socket_server);
      network_manager_ = network_manager.get();
      packet_socket_factory_ = packet_socket_factory.get();
      dependencies.network_manager = std::move(network_manager);
      dependencies.packet_socket_factory = std::move(packet_socket_factory);
    });
    factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
    // Without it the stack's RTCP, NACK and congestion-feedback machinery is missing.
    if (!factory_) throw std::runtime_error("Failed to register default interceptors");

    if (options.gather_loopback) {
      webrtc::PeerConnectionFactoryInterface::Options factory_options;
      factory_options.network_ignore_mask = 0;
      factory_->SetOptions(factory_options);
    }
  }

  Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      const webrtc::PeerConnectionInterface::RTCConfiguration& configuration, const EngineOptions& options) const {
    auto create = [&](webrtc::PeerConnectionObserver* observer) {
      webrtc::PeerConnectionDependencies dependencies(observer);
      dependencies.allocator = threads_.network->BlockingCall([&] { return port_allocator(options); });
      return factory_->CreatePeerConnectionOrError(configuration, std::move(dependencies));
    };
    return make_native_peer_connection(create, threads_.network.get(), options.nat_1to1_address);
  }

 private:
  // One per connection, so that the port range holds for each of them.
  std::unique_ptr<cricket::PortAllocator> port_allocator(const EngineOptions& options) const {
    auto allocator = std::make_unique<cricket::BasicPortAllocator>(network_manager_, packet_socket_factory_);
    if (options.port_range) allocator->SetPortRange(options.port_range->min, options.port_range->max);
    return allocator;
  }

  const StackThreads& threads_;
  ::rtc::NetworkManager* network_manager_ = nullptr;
  ::rtc::PacketSocketFactory* packet_socket_factory_ = nullptr;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

class NativeEngine final : public Engine {
 public:
  explicit NativeEngine(EngineOptions options) : options_(std::move(options)) {
    shards_.reserve(stack_thread_sets().size());
    for (const auto& threads : stack_thread_sets()) shards_.emplace_back(threads, options_);
  }

  Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      const std::vector<IceServer>& ice_servers) const override {
    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    for (const auto& server : ice_servers) {
      webrtc::PeerConnectionInterface::IceServer stack_server;
      stack_server.urls.push_back(server.url);
      stack_server.username = server.username;
      stack_server.password = server.credential;
      configuration.servers.push_back(std::move(stack_server));
    }
    const auto& shard = shards_[next_shard_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
    return shard.create_peer_connection(configuration, options_);
  }

 private:
  const EngineOptions options_;
  std::vector<Shard> shards_;
  mutable std::atomic<std::size_t> next_shard_{0};
};

}  // namespace

std::shared_ptr<Engine> make_native_engine(EngineOptions options) {
  // Before the stack's first record, which its threads already write.
  install_log_bridge();
  return std::make_shared<NativeEngine>(std::move(options));
}

}  // namespace tessaly::rtc

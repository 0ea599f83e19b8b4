#include "rtc/engine.hpp"

#include "rtc/log_bridge.hpp"
#include "rtc/native_peer_connection.hpp"

#include <api/peer_connection_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <p2p/base/basic_packet_socket_factory.h>
#include <p2p/client/basic_port_allocator.h>
#include <rtc_base/network.h>
#include <rtc_base/thread.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tessaly::rtc {
namespace {

struct StackThreads {
  std::unique_ptr<::rtc::Thread> network = ::rtc::Thread::CreateWithSocketServer();
  std::unique_ptr<::rtc::Thread> worker = ::rtc::Thread::Create();
  std::unique_ptr<::rtc::Thread> signaling = ::rtc::Thread::Create();
};

// Shared by every engine and kept for the life of the process: peer
// connections and the handles to them may outlive their engine, and a thread
// of the stack must never have to stop itself.
const StackThreads& stack_threads() {
  static const StackThreads* threads = [] {
    auto* started = new StackThreads;
    started->network->SetName("webrtc-network", nullptr);
    started->worker->SetName("webrtc-worker", nullptr);
    started->signaling->SetName("webrtc-signaling", nullptr);
    if (!started->network->Start() || !started->worker->Start() || !started->signaling->Start()) {
      throw std::runtime_error("the WebRTC stack's threads cannot be started");
    }
    return started;
  }();
  return *threads;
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

class NativeEngine final : public Engine {
 public:
  explicit NativeEngine(EngineOptions options) : threads_(stack_threads()), options_(std::move(options)) {
    webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.network_thread = threads_.network.get();
    dependencies.worker_thread = threads_.worker.get();
    dependencies.signaling_thread = threads_.signaling.get();
    dependencies.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    // Made on the network thread, where they are used; the factory owns them
    // and keeps them as long as any of its connections lives.
    threads_.network->BlockingCall([&] {
      auto* socket_server = threads_.network->socketserver();
      auto network_manager = std::make_unique<FilteredNetworkManager>(socket_server, options_.candidate_address_filter);
      auto packet_socket_factory = std::make_unique<::rtc::BasicPacketSocketFactory>(socket_server);
      network_manager_ = network_manager.get();
      packet_socket_factory_ = packet_socket_factory.get();
      dependencies.network_manager = std::move(network_manager);
      dependencies.packet_socket_factory = std::move(packet_socket_factory);
    });
    factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(dependencies));
    // Without it the stack's RTCP, NACK and congestion-feedback machinery is missing.
    if (!factory_) throw std::runtime_error("Failed to register default interceptors");

    if (options_.gather_loopback) {
      webrtc::PeerConnectionFactoryInterface::Options factory_options;
      factory_options.network_ignore_mask = 0;
      factory_->SetOptions(factory_options);
    }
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
    auto create = [&](webrtc::PeerConnectionObserver* observer) {
      webrtc::PeerConnectionDependencies dependencies(observer);
      dependencies.allocator = threads_.network->BlockingCall([this] { return port_allocator(); });
      return factory_->CreatePeerConnectionOrError(configuration, std::move(dependencies));
    };
    return make_native_peer_connection(create, threads_.signaling.get(), options_.nat_1to1_address);
  }

 private:
  // One per connection, so that the port range holds for each of them.
  std::unique_ptr<cricket::PortAllocator> port_allocator() const {
    auto allocator = std::make_unique<cricket::BasicPortAllocator>(network_manager_, packet_socket_factory_);
    if (options_.port_range) allocator->SetPortRange(options_.port_range->min, options_.port_range->max);
    return allocator;
  }

  const StackThreads& threads_;
  const EngineOptions options_;
  ::rtc::NetworkManager* network_manager_ = nullptr;
  ::rtc::PacketSocketFactory* packet_socket_factory_ = nullptr;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace

std::shared_ptr<Engine> make_native_engine(EngineOptions options) {
  // Before the stack's first record, which its threads already write.
  install_log_bridge();
  return std::make_shared<NativeEngine>(std::move(options));
}

}  // namespace tessaly::rtc

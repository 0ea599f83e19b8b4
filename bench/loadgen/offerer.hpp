#pragma once
// The offering side of test connections, on the native WebRTC stack, as the
// browser's test page makes them: one unordered data channel `udp-test`
// without retransmissions, the offer posted once with every candidate.
//
// Connections are spread over shards; each shard has its own stack threads,
// so the load generator itself is not what limits the server.

#include "base/result.hpp"
#include "latency_histogram.hpp"
#include "timeline.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaly::bench {

struct ProbeSchedule {
  std::chrono::nanoseconds interval;
  std::size_t payload_bytes;  // of each probe's JSON text
};

// What one connection counted while it was probed.
struct LinkCounts {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t server_s_rx = 0;  // the highest s_rx of any answer
};

// Who sends a link's probes: the shard's ticker, together with its other
// links, or the link's owner one round trip at a time.
enum class Probing { by_shard, by_owner };

class Shard;

class Link {
 public:
  virtual ~Link() = default;

  // Creates the peer connection and its channel, sets the offer as local
  // description and waits for the gathering to finish; the offer's SDP.
  virtual Result<std::string> make_offer(std::chrono::milliseconds timeout) = 0;
  virtual Result<void> accept_answer(const std::string& sdp, std::chrono::milliseconds timeout) = 0;
  virtual bool wait_open(std::chrono::milliseconds timeout) = 0;
  virtual LinkCounts counts() const = 0;
  // One probe, then its answer; false when none came in time. For links
  // probed by their owner.
  virtual bool round_trip(std::size_t payload_bytes, std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};

class Shard {
 public:
  virtual ~Shard() = default;

  // A link probed by the owner is not kept by the shard: it goes when its
  // owner lets go of it.
  virtual std::shared_ptr<Link> create_link(Probing probing) = 0;

  // Probes every open link of the shard until stop_probing(). The links'
  // send times are spread evenly over one interval.
  virtual void start_probing(ProbeSchedule schedule) = 0;
  virtual void stop_probing() = 0;
  // One more probe on each link that has seen no answer to its last one, so
  // that its s_rx counts everything sent before; true when none is missing.
  virtual bool resync() = 0;
  // The round trips of every answer received on the shard's links.
  virtual LatencyHistogram round_trips() const = 0;
  // The same, second by second of probing, by the probes' send times.
  virtual Timeline timeline() const = 0;
};

// How a shard's stack thread waits for work. Polling spares the server the
// wake-ups of a sleeping client (see offerer.cpp), at the cost of one CPU
// per shard, so only the probing runs do it.
enum class Waiting { sleeps, polls };

std::unique_ptr<Shard> make_shard(int index, Waiting waiting);

}  // namespace tessaly::bench

#pragma once
// The registry of the test connections of one server run.

#include "rtc/peer_connection.hpp"
#include "runtime/rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaly {

// Admitted, still open data channels of one connection. Handlers hold their own
// handles, so it may outlive the entry.
using ChannelCount = std::shared_ptr<std::atomic<std::size_t>>;

struct ConnectionEntry {
  std::string client_ip;
  std::chrono::system_clock::time_point created_at;
  ChannelCount data_channel_count = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<rtc_adapter::PeerConnection> peer_connection;  // set once, after the reservation
};

// Whether the entry's connection has yet to connect: it has no peer
// connection, or one that is still new or connecting.
bool is_pending(const ConnectionEntry& entry);

// How a removal closes the peer connection it took out, always after the
// lock is released: the caller waits for the close, or it runs as a task of
// its own.
enum class Closing { Awaited, Detached };

// The test connections of one run, keyed by `pc_id`. Every entry comes in by
// `reserve` and leaves whole by one of the removals, which close its peer
// connection, and let go of its last handle, only once the lock is released;
// a failed close is logged, not raised. The lock is held for short stretches
// without any wait inside them, never across a call that waits for the stack.
// The count is kept outside the lock, so what needs only that (/health, the
// load sampler) never queues behind the writers.
class ConnectionRegistry {
 public:
  // What a reservation is judged by, counted under the lock.
  struct Occupancy {
    std::size_t entries;
    std::size_t same_address;  // entries with the reserving client's address text
    std::size_t pending;       // entries that have yet to connect (`is_pending`)
    std::size_t same_address_pending;
  };
  // Why a reservation is refused: no place for one more, or none for one
  // more from the reserving client's address.
  enum class Refusal { AtCapacity, FromThisAddress };
  // Why a reservation is refused, or nothing to admit it; runs under the lock.
  using Admission = std::function<std::optional<Refusal>(const Occupancy&)>;
  // Picks entries to remove; runs under the lock, so it must not wait.
  using EntryRule = std::function<bool(const ConnectionEntry&)>;
  using Removed = std::vector<std::pair<std::string, ConnectionEntry>>;

  // Inserts an entry without a peer connection, unless `admission` refuses it.
  boost::asio::awaitable<std::optional<Refusal>> reserve(std::string pc_id, std::string client_ip,
                                                         std::chrono::system_clock::time_point created_at,
                                                         Admission admission);

  // Stores the entry's peer connection and gives its channel count; nothing
  // when the entry has gone in the meantime.
  boost::asio::awaitable<std::optional<ChannelCount>> store(
      const std::string& pc_id, std::shared_ptr<rtc_adapter::PeerConnection> peer_connection);

  // For a connection that the stack reported failed or closed: not closed
  // again, its last handle goes once the lock is released.
  boost::asio::awaitable<bool> remove(const std::string& pc_id);

  // Removes the entry under `pc_id` when there is one and `rule` (when
  // given) holds for it, then closes its peer connection; whether it did.
  boost::asio::awaitable<bool> remove_and_close(const std::string& pc_id, Closing closing, EntryRule rule = nullptr);

  // Removes the entries the rule finds stale, telling `found` how many
  // first (under the lock, when there are any), then closes their peer
  // connections; their keys.
  boost::asio::awaitable<std::vector<std::string>> remove_stale(EntryRule is_stale, Closing closing,
                                                                std::function<void(std::size_t)> found);

  // In one holding of the lock: whoever comes after finds the registry empty.
  boost::asio::awaitable<Removed> remove_all();

  // Empties the registry as `remove_all` does, then closes each connection
  // in turn, telling `before_close` its key first; returns once the last
  // has closed.
  boost::asio::awaitable<void> remove_all_and_close(std::function<void(const std::string& pc_id)> before_close);

  // As the last writer left it; never waits.
  std::size_t count() const { return count_.load(); }

  // Entries whose peer has a data channel open: the tests running, not the
  // connections still being set up.
  boost::asio::awaitable<std::size_t> count_testing();

 private:
  using Entries = std::unordered_map<std::string, ConnectionEntry>;

  // A holding of the write lock that records the count as it lets go, before
  // the lock goes: the next writer records after this one.
  class Writing {
   public:
    Writing(runtime::AsyncRwLock<Entries>::WriteGuard guard, std::atomic<std::size_t>& count)
        : guard_(std::move(guard)), count_(&count) {}
    Writing(Writing&& other) noexcept : guard_(std::move(other.guard_)), count_(std::exchange(other.count_, nullptr)) {}
    Writing& operator=(Writing&&) = delete;
    ~Writing() {
      if (count_) count_->store(guard_->size());
    }
    Entries* operator->() const { return guard_.operator->(); }
    Entries& operator*() const { return *guard_; }

   private:
    runtime::AsyncRwLock<Entries>::WriteGuard guard_;
    std::atomic<std::size_t>* count_;
  };

  boost::asio::awaitable<Writing> write();

  runtime::AsyncRwLock<Entries> entries_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace tessaly

#pragma once
// A stand-in for the running desktop application and for the server run, so
// the window commands can be driven without a window or a network.

#include "app/src/lib/server_control.hpp"
#include "app/src/lib/shell/app_handle.hpp"
#include "app/src/lib/shell/command.hpp"
#include "app/src/server/server_run.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include "block_on.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::testing {

class FakeApp final : public desktop::shell::AppHandle {
 public:
  FakeApp(runtime::Executor executor, Result<std::filesystem::path> data_dir)
      : executor_(std::move(executor)),
        data_dir_(std::move(data_dir)),
        state_(std::make_shared<desktop::ServerState>()) {}

  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  boost::asio::any_io_executor executor() const override { return executor_; }
  bool open_in_browser(const std::string& url) const override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return false;  // as on a desktop without any browser
  }
  bool emit_to_all(std::string_view, std::string_view) override { return true; }

  std::shared_ptr<desktop::ServerMutex> server_mutex() const { return state<desktop::ServerState>()->mutex; }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 protected:
  const std::any& managed_state() const override { return state_; }

 private:
  runtime::Executor executor_;
  Result<std::filesystem::path> data_dir_;
  std::any state_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> opened_;
};

// A test whose fake application keeps its data directory in a fresh
// temporary directory.
class FakeAppFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    // A run still going would outlive the runtime, holding what it waits on.
    block_on(runtime_.executor(), desktop::stop_server(app_->server_mutex()));
  }

  runtime::Runtime runtime_{4};
  TempDir root_dir_;
  std::filesystem::path root_ = root_dir_.path();
  std::filesystem::path data_dir_ = root_ / "share" / "com.tessaly.server";
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>(runtime_.executor(), data_dir_);
};

// What a page would get back for one call.
struct Answer {
  bool ok;
  std::string payload;  // JSON of the value, or the rejection text
};

// A call whose answer can be awaited from the test thread.
class RecordedCall {
 public:
  explicit RecordedCall(std::string name, nlohmann::json args = nlohmann::json::object())
      : RecordedCall(std::make_shared<std::promise<Answer>>(), std::move(name), std::move(args)) {}

  Answer wait() { return future_.get(); }
  bool answered() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  RecordedCall(std::shared_ptr<std::promise<Answer>> answer, std::string name, nlohmann::json args)
      : future_(answer->get_future()),
        call{"main", std::move(name), std::move(args),
             desktop::shell::Responder([answer](bool ok, std::string payload) {
               answer->set_value(Answer{ok, std::move(payload)});
             })} {}

  std::future<Answer> future_;

 public:
  desktop::shell::CommandCall call;
};

// The error of a fake run that rejects its settings.
inline constexpr const char* kRejectedSettings = "MAX_CONNECTIONS must be greater than 0";

// Server runs that bind a chosen offset above their start port, or reject
// their settings, optionally held at a gate before they report the port.
struct FakeRunPlan {
  std::optional<std::uint16_t> bind_offset = 0;  // none: the settings are rejected
  bool end_after_reporting = false;              // ends by itself instead of awaiting the stop
};

class FakeRuns {
 public:
  using Plan = FakeRunPlan;

  explicit FakeRuns(Plan plan = {}) : shared_(std::make_shared<Shared>()) { shared_->plan = plan; }

  desktop::ServerTask task() const {
    return [shared = shared_](host_server::ServerRunInputs inputs) { return run(shared, std::move(inputs)); };
  }

  // Holds the next run before it reports its port, until opened; the
  // receiver hears when that run has reached the gate.
  runtime::OneshotReceiver<runtime::Unit> close_gate() {
    auto [open, wait] = runtime::oneshot<runtime::Unit>();
    auto [arrived, hear_arrival] = runtime::oneshot<runtime::Unit>();
    std::lock_guard lock(shared_->mutex);
    shared_->gate_open.emplace(std::move(open));
    shared_->gate.emplace(std::move(wait));
    shared_->arrived.emplace(std::move(arrived));
    return std::move(hear_arrival);
  }
  void open_gate() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->gate_open) std::move(*shared_->gate_open).send(runtime::Unit{});
    shared_->gate_open.reset();
  }

  std::vector<std::uint16_t> start_ports() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->start_ports;
  }
  std::vector<std::filesystem::path> data_dirs() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->data_dirs;
  }
  int stops() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stops;
  }

 private:
  struct Shared {
    std::mutex mutex;
    Plan plan;
    std::optional<runtime::OneshotSender<runtime::Unit>> gate_open;
    std::optional<runtime::OneshotReceiver<runtime::Unit>> gate;
    std::optional<runtime::OneshotSender<runtime::Unit>> arrived;
    std::vector<std::uint16_t> start_ports;
    std::vector<std::filesystem::path> data_dirs;
    int stops = 0;
  };

  static boost::asio::awaitable<Result<void>> run(std::shared_ptr<Shared> shared, host_server::ServerRunInputs inputs) {
    std::optional<runtime::OneshotReceiver<runtime::Unit>> gate;
    std::optional<runtime::OneshotSender<runtime::Unit>> arrived;
    Plan plan;
    {
      std::lock_guard lock(shared->mutex);
      shared->start_ports.push_back(inputs.start_port);
      shared->data_dirs.push_back(inputs.data_dir);
      gate = std::exchange(shared->gate, std::nullopt);
      arrived = std::exchange(shared->arrived, std::nullopt);
      plan = shared->plan;
    }
    if (arrived) std::move(*arrived).send(runtime::Unit{});
    if (gate) co_await gate->receive();
    // Dropping port_tx unsent, as a rejected run does.
    if (!plan.bind_offset) co_return unexpected(std::string(kRejectedSettings));
    std::move(inputs.port_tx).send(static_cast<std::uint16_t>(inputs.start_port + *plan.bind_offset));
    if (plan.end_after_reporting) co_return Result<void>();
    co_await inputs.stop_rx.receive();
    std::lock_guard lock(shared->mutex);
    ++shared->stops;
    co_return Result<void>();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace tessaly::testing

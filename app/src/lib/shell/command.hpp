#pragma once
// One command call from a page and the single answer it gets.

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaly::desktop::shell {

// Answers one call. Copies share the call, and only the first answer counts,
// so a page's promise settles exactly once whichever copy answers.
class Responder {
 public:
  // Receives true with the JSON text of the value, or false with the error text.
  using Sink = std::function<void(bool ok, std::string payload)>;

  explicit Responder(Sink sink);

  // Ordered, so that a value's keys reach the page in the order written.
  void resolve(const nlohmann::ordered_json& value) const;
  void reject(std::string text) const;

 private:
  struct Shared {
    Sink sink;
    std::atomic<bool> answered{false};
  };
  void settle(bool ok, std::string payload) const;
  std::shared_ptr<Shared> shared_;
};

struct CommandCall {
  std::string window;   // label of the calling window
  std::string name;     // a plugin's calls carry the plugin's own command name
  nlohmann::json args;  // always an object
  Responder responder;
};

// The shell's texts for calls it cannot hand to a command.
std::string command_not_found(const std::string& name);
std::string command_not_allowed(const std::string& name, const std::string& window);
std::string invalid_argument(const std::string& command, const std::string& key, const std::string& reason);

// Argument readers; their errors are the shell's own argument-error texts.
Result<std::string> string_argument(const CommandCall& call, const std::string& key);
Result<bool> bool_argument(const CommandCall& call, const std::string& key);
// Missing or null gives none.
Result<std::optional<std::uint16_t>> optional_port_argument(const CommandCall& call, const std::string& key);

}  // namespace tessaly::desktop::shell

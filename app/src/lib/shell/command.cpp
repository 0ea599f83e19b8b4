/*
 * Provides the responder that answers a page's call at most once, the shell's error texts, and
 * readers that take typed arguments from a call's JSON object. Each reader turns a missing or
 * wrongly typed key into the invalid-argument text for the calling command.
 */
#include "app/src/lib/shell/command.hpp"

#include <fmt/format.h>

#include <limits>

namespace tessaly::desktop::shell {

// Every copy of the responder points to this one Shared block, so all copies see the same answered
// flag and sink.
Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

void Responder::resolve(const nlohmann::ordered_json& value) const {
  // The value is dumped compactly, and invalid UTF-8 is replaced instead of throwing.
  settle(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::reject(std::string text) const { settle(false, std::move(text)); }

void Responder::settle(bool ok, std::string payload) const {
  // exchange returns the old flag, so only the first settle of any copy sees false and reaches the
  // sink; every later answer is dropped.
  if (shared_->answered.exchange(true)) return;
  shared_->sink(ok, std::move(payload));
}

std::string command_not_found(const std::string& name) { return fmt::format("command {} not found", name); }

std::string command_not_allowed(const std::string& name, const std::string& window) {
  return fmt::format("{} not allowed on window {}", name, window);
}

std::string invalid_argument(const std::string& command, const std::string& key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace {

const nlohmann::json* find_argument(const CommandCall& call, const std::string& key) {
  const auto it = call.args.find(key);
  // Null tells the readers that the key is absent.
  return it == call.args.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> string_argument(const CommandCall& call, const std::string& key) {
  const auto* value = find_argument(call, key);
  if (value == nullptr) {
    return unexpected(invalid_argument(call.name, key, fmt::format("missing required key {}", key)));
  }
  if (!value->is_string()) return unexpected(invalid_argument(call.name, key, "expected a string"));
  return value->get<std::string>();
}

Result<bool> bool_argument(const CommandCall& call, const std::string& key) {
  const auto* value = find_argument(call, key);
  if (value == nullptr) {
    return unexpected(invalid_argument(call.name, key, fmt::format("missing required key {}", key)));
  }
  if (!value->is_boolean()) return unexpected(invalid_argument(call.name, key, "expected a boolean"));
  return value->get<bool>();
}

Result<std::optional<std::uint16_t>> optional_port_argument(const CommandCall& call, const std::string& key) {
  const auto* value = find_argument(call, key);
  // An absent key and a JSON null both give an empty optional, not an error.
  if (value == nullptr || value->is_null()) return std::optional<std::uint16_t>{};
  constexpr auto max = std::numeric_limits<std::uint16_t>::max();
  // Unsigned and signed JSON integers are checked separately: 65535 passes, while 65536, -1 and
  // any floating-point number fail.
  const bool in_range =
      (value->is_number_unsigned() && value->get<std::uint64_t>() <= max) ||
      (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= max);
  if (!in_range) return unexpected(invalid_argument(call.name, key, "expected an integer from 0 to 65535"));
  // The range check has bounded the value to 0..65535, so reading it as int64 gives the same
  // number for either integer kind.
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value->get<std::int64_t>())};
}

}  // namespace tessaly::desktop::shell

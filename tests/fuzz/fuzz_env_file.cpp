// The dotenv reader on arbitrary files, and the settings read from what it
// yields. Entries must have well-formed keys and UTF-8 values, the reading
// must stop exactly at the bad line, every entry must survive being written
// back in the double-quoted form, and the settings must be usable by the
// clocks the server arms with them.

#include "fuzz_check.hpp"

#include "base/utf8.hpp"
#include "env_file.hpp"
#include "settings.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace {

using namespace tessaly;
using fuzz::require;

bool well_formed_key(std::string_view key) {
  const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  return !key.empty() && start(key.front()) &&
         std::all_of(key.begin(), key.end(), [&](char c) { return start(c) || (c >= '0' && c <= '9') || c == '.'; });
}

std::string double_quoted_file(const std::vector<EnvEntry>& entries) {
  std::string out;
  for (const auto& [key, value] : entries) {
    out += key;
    out += "=\"";
    for (const char c : value) {
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"\n";
  }
  return out;
}

// The first `count` lines of `text`, line ends included.
std::string_view first_lines(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

void check_usable(const ServerConfig& config) {
  using std::chrono::steady_clock;
  using std::chrono::system_clock;
  for (const auto limit : {config.ice_gathering_timeout, config.overall_request_timeout,
                           config.periodic_cleanup_interval, config.stale_connection_age}) {
    require(limit.count() > 0, "a time limit is positive");
    // The server adds each limit to the current time of its clocks.
    const auto steady_room = steady_clock::time_point::max() - steady_clock::now();
    const auto system_room = system_clock::time_point::max() - system_clock::now();
    require(limit <= std::chrono::duration_cast<std::chrono::seconds>(steady_room), "a limit fits the steady clock");
    require(limit <= std::chrono::duration_cast<std::chrono::seconds>(system_room), "a limit fits the system clock");
  }
  require(config.max_connections_per_ip <= config.max_connections, "the per-address limit is capped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto contents = parse_env_file(text);
  for (const auto& [key, value] : contents.entries) {
    require(well_formed_key(key), "keys are well formed");
    require(is_valid_utf8(value), "values are valid UTF-8");
  }

  if (contents.bad_line) {
    require(*contents.bad_line >= 1, "line numbers start at 1");
    const auto before_bad = first_lines(text, *contents.bad_line - 1);
    const auto good_part = parse_env_file(before_bad);
    require(!good_part.bad_line && good_part.entries == contents.entries, "reading stops at the bad line");
  }

  const auto rewritten = parse_env_file(double_quoted_file(contents.entries));
  require(!rewritten.bad_line && rewritten.entries == contents.entries, "entries survive the double-quoted form");

  // The first occurrence wins, as it does in the environment.
  std::map<std::string, std::string, std::less<>> variables;
  for (const auto& [key, value] : contents.entries) variables.emplace(key, value);
  const auto config = load_server_config([&](std::string_view name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  });
  if (config) check_usable(*config);
  return 0;
}

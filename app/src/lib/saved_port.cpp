#include "saved_port.hpp"

#include "runtime/task.hpp"
#include "shell/data_dir.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

namespace tessaly::desktop {
namespace {

Result<std::optional<std::uint16_t>> read_port(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::uint16_t>{};
  constexpr auto max = std::numeric_limits<std::uint16_t>::max();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) {
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value.get<std::uint64_t>())};
  }
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return std::optional<std::uint16_t>{0};
  return unexpected(fmt::format("invalid value {} for last_port, expected u16", value.dump()));
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view text) {
  // The parser keeps the last of two equal keys, so duplicates are caught on the way.
  int last_port_keys = 0;
  const auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "last_port") ++last_port_keys;
    return true;
  };
  const auto value = nlohmann::json::parse(text, count_keys, false);
  if (value.is_discarded()) return unexpected(std::string("malformed JSON, expected struct AppConfig"));
  if (last_port_keys > 1) return unexpected(std::string("duplicate field `last_port` in struct AppConfig"));

  Result<std::optional<std::uint16_t>> port = std::optional<std::uint16_t>{};
  if (value.is_object()) {
    if (const auto it = value.find("last_port"); it != value.end()) port = read_port(*it);
  } else if (value.is_array()) {
    if (value.size() != 1) return unexpected(std::string("invalid length, expected struct AppConfig with 1 element"));
    port = read_port(value[0]);
  } else {
    return unexpected(std::string("invalid type, expected struct AppConfig"));
  }
  if (!port) return unexpected(port.error());
  return AppConfig{*port};
}

Result<std::filesystem::path> config_path(const shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return unexpected(dir.error());
  if (auto made = shell::ensure_directory(*dir); !made) return unexpected(made.error());
  return *dir / "config.json";
}

std::optional<std::uint16_t> load_config(const shell::AppHandle& app) {
  const auto path = config_path(app);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  const auto config = parse_app_config(text);
  return config ? config->last_port : std::nullopt;
}

void save_last_port(const shell::AppHandle& app, std::uint16_t port) {
  const auto path = config_path(app);
  if (!path) return;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << fmt::format("{{\"last_port\":{}}}", port);
}

Result<void> setup_app(const std::shared_ptr<shell::AppHandle>& app) {
  auto state = app->state<ServerState>()->mutex;
  const auto saved_port = load_config(*app);
  runtime::spawn_detached(app->executor(), auto_start_server(app, std::move(state), saved_port));
  return {};
}

boost::asio::awaitable<void> auto_start_server(std::shared_ptr<shell::AppHandle> app,
                                               std::shared_ptr<ServerMutex> state,
                                               std::optional<std::uint16_t> saved_port, ServerTask server_task) {
  if (saved_port) {
    fmt::print("Starting server automatically on port {}...\n", *saved_port);
  } else {
    fmt::print("Starting server automatically on default port...\n");
  }
  std::fflush(stdout);
  const auto started = co_await start_server(app, std::move(state), saved_port, std::move(server_task));
  if (!started) {
    fmt::print(stderr, "Auto-start server error: {}\n", started.error());
    std::fflush(stderr);
  }
}

}  // namespace tessaly::desktop

/*
 * Reads and writes the last port in config.json under the application data directory. Every
 * failure on the way, from finding the directory to parsing the text, ends in no port or a skipped
 * write rather than an error.
 */
#include "app/src/lib/saved_port.hpp"

#include "app/src/lib/shell/data_dir.hpp"
#include "whole_file.hpp"

#include <fstream>
#include <iterator>

namespace tessaly::desktop {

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
  // A read error discards the text; an empty or short file goes on to the parser, which turns bad
  // text into no port.
  if (in.bad()) return std::nullopt;
  const auto config = parse_app_config(text);
  return config ? config->last_port : std::nullopt;
}

void save_last_port(const shell::AppHandle& app, std::uint16_t port) {
  const auto path = config_path(app);
  if (!path) return;
  // A failed write leaves the previous port, which is as good a start as any.
  write_whole_file(*path, write_app_config(AppConfig{port}), 0666, AtPath::replace);
}

}  // namespace tessaly::desktop

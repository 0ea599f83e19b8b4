#pragma once
// The port of the last successful start, kept in config.json.

#include "app/src/lib/app_config.hpp"
#include "app/src/lib/shell/app_handle.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaly::desktop {

// config.json in the application data directory, which is created when missing.
Result<std::filesystem::path> config_path(const shell::AppHandle& app);

// The saved port; none for a missing, unreadable or damaged file.
std::optional<std::uint16_t> load_config(const shell::AppHandle& app);

// Replaces config.json with {"last_port":PORT} in one step; a failure leaves
// the file as it was and is ignored.
void save_last_port(const shell::AppHandle& app, std::uint16_t port);

}  // namespace tessaly::desktop

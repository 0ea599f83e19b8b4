/*
 * Resolves the per-user data and cache directories from XDG variables, falling back to the home
 * directory, and joins them with the application identifier. It can also strip relative XDG
 * variables from the process environment and create directories on demand.
 */
#include "app/src/lib/shell/data_dir.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tessaly::desktop::shell {
namespace {

std::filesystem::path home_dir() {
  // A non-empty HOME wins; otherwise the password database entry for the real user id supplies the
  // home.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  // An empty path means no home was found; xdg_dir turns it into the "unknown path" error.
  return {};
}

// The base directories of the XDG rules; a relative value is no value.
constexpr const char* kXdgHomeVariables[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};

Result<std::filesystem::path> xdg_dir(const char* variable, const std::filesystem::path& under_home) {
  if (const char* xdg = std::getenv(variable); xdg != nullptr) {
    std::filesystem::path dir(xdg);
    // A relative value falls through to the home fallback, so XDG_DATA_HOME=data gives
    // ~/.local/share.
    if (dir.is_absolute()) return dir;
  }
  const auto home = home_dir();
  if (home.empty()) return unexpected(std::string("unknown path"));
  return home / under_home;
}

}  // namespace

Result<std::filesystem::path> user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

Result<std::filesystem::path> user_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  return user_data_dir().map([&](const std::filesystem::path& dir) { return dir / identifier; });
}

Result<std::filesystem::path> app_cache_dir(std::string_view identifier) {
  return user_cache_dir().map([&](const std::filesystem::path& dir) { return dir / identifier; });
}

void drop_relative_xdg_dirs() {
  for (const char* variable : kXdgHomeVariables) {
    const char* value = std::getenv(variable);
    // unsetenv changes the environment that the whole process shares, which is why this must run
    // before other threads start.
    if (value != nullptr && !std::filesystem::path(value).is_absolute()) ::unsetenv(variable);
  }
}

Result<void> ensure_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // Any existing entry of any type counts as present; only not_found or a failed status lookup
  // goes on to create.
  if (std::filesystem::status(dir, ec).type() != std::filesystem::file_type::not_found && !ec) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value()));
  return {};
}

}  // namespace tessaly::desktop::shell

#pragma once
// Where the application keeps its files.

#include "base/result.hpp"

#include <filesystem>
#include <string_view>

namespace tessaly::desktop::shell {

// XDG_DATA_HOME when it holds an absolute path, else ~/.local/share;
// "unknown path" when neither can be found.
Result<std::filesystem::path> user_data_dir();

// XDG_CACHE_HOME when it holds an absolute path, else ~/.cache; "unknown
// path" when neither can be found.
Result<std::filesystem::path> user_cache_dir();

// The user data directory joined with the application identifier.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The user cache directory joined with the application identifier.
Result<std::filesystem::path> app_cache_dir(std::string_view identifier);

// Removes each XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and
// XDG_CACHE_HOME that holds a relative path, so that every library of the
// process and every process it starts (the webview's, the GPU driver's shader
// cache) ignores it as this application does, instead of writing under the
// working directory. Only before any other thread runs.
void drop_relative_xdg_dirs();

// Creates the directory with every missing parent unless it exists; the error
// is the system's text followed by " (os error N)".
Result<void> ensure_directory(const std::filesystem::path& dir);

}  // namespace tessaly::desktop::shell

#pragma once
// Where the application keeps its files.

#include "result.hpp"

#include <filesystem>
#include <string_view>

namespace tessaly::desktop::shell {

// XDG_DATA_HOME when it holds an absolute path, else ~/.local/share;
// "unknown path" when neither can be found.
Result<std::filesystem::path> user_data_dir();

// The user data directory joined with the application identifier.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// Creates the directory with every missing parent unless it exists; the error
// is the system's text followed by " (os error N)".
Result<void> ensure_directory(const std::filesystem::path& dir);

}  // namespace tessaly::desktop::shell

#pragma once
// The `.env` file in the application data directory: written from the template
// when missing, and copied into the process environment without replacing
// variables that are already set.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

struct EnvEntry {
  std::string key;
  std::string value;

  bool operator==(const EnvEntry&) const = default;
};

struct EnvFileContents {
  std::vector<EnvEntry> entries;        // in file order, up to the first bad line
  std::optional<std::size_t> bad_line;  // 1-based; none when every line was read
};

// The dotenv forms: comments, blank lines, KEY=VALUE with an optional
// `export ` prefix, single- or double-quoted values, and " #" comments after
// unquoted values. A leading UTF-8 byte-order mark is skipped.
EnvFileContents parse_env_file(std::string_view text);

// Writes the template, owner-only, when nothing is at the path; logs what it
// did. What a killed write of it left beside the path goes first.
void ensure_env_file(const std::filesystem::path& data_dir);

// Sets each variable of the file that the environment lacks (or holds as
// invalid UTF-8). Silent: a missing file, anything but a regular file of at
// most 1 MiB, or a bad line just ends the loading.
void load_env_file(const std::filesystem::path& data_dir);

}  // namespace tessaly

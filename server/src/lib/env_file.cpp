#include "env_file.hpp"

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "env_template.hpp"
#include "log/log.hpp"
#include "settings.hpp"
#include "whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tessaly {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_left(s);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
  rest = trim_left(rest);
  return rest.empty() || rest.front() == '#';
}

std::optional<std::string> single_quoted(std::string_view s) {
  const auto close = s.find('\'', 1);
  if (close == std::string_view::npos || !only_comment_left(s.substr(close + 1))) return std::nullopt;
  return std::string(s.substr(1, close - 1));
}

std::optional<std::string> double_quoted(std::string_view s) {
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      if (!only_comment_left(s.substr(i + 1))) return std::nullopt;
      return value;
    }
    if (c == '\\' && i + 1 < s.size()) {
      const char next = s[i + 1];
      if (next == 'n' || next == '"' || next == '\\') {
        value += next == 'n' ? '\n' : next;
        ++i;
        continue;
      }
    }
    value += c;
  }
  return std::nullopt;  // no closing quote on this line
}

// A " #" (blank, then hash) starts a comment; a hash inside a word does not.
std::string unquoted(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '#' && is_blank(s[i - 1])) return std::string(trim(s.substr(0, i)));
  }
  return std::string(trim(s));
}

// False for a line that is not one of the accepted forms.
bool parse_line(std::string_view line, std::vector<EnvEntry>& entries) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!is_valid_utf8(line)) return false;
  auto rest = trim_left(line);
  if (rest.empty() || rest.front() == '#') return true;
  if (rest.starts_with("export") && rest.size() > 6 && is_blank(rest[6])) rest = trim_left(rest.substr(6));

  if (rest.empty() || !is_key_start(rest.front())) return false;
  std::size_t key_end = 1;
  while (key_end < rest.size() && is_key_char(rest[key_end])) ++key_end;
  std::string key(rest.substr(0, key_end));
  rest = trim_left(rest.substr(key_end));
  if (rest.empty() || rest.front() != '=') return false;
  // Keep the blanks after "=": they decide whether a leading "#" is a comment.
  const auto raw_value = rest.substr(1);
  const auto value_start = trim_left(raw_value);

  std::optional<std::string> value;
  if (value_start.starts_with('\'')) {
    value = single_quoted(value_start);
  } else if (value_start.starts_with('"')) {
    value = double_quoted(value_start);
  } else {
    value = unquoted(raw_value);
  }
  if (!value) return false;
  entries.push_back({std::move(key), std::move(*value)});
  return true;
}

std::string os_error_text(int error) { return std::system_category().message(error); }

Result<void> restrict_permissions(const std::filesystem::path& path) {
  int rc;
  do {
    rc = ::chmod(path.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return unexpected(os_error_text(errno));
  return {};
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Far above any real settings file; a larger one is not read at all.
constexpr std::size_t kEnvFileLimit = 1024 * 1024;

// The text of a regular file of at most kEnvFileLimit bytes; after a read
// error, only the lines read completely.
std::optional<std::string> read_regular_file(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kEnvFileLimit)) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  while (true) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const auto last_line_end = text.rfind('\n');
      text.resize(last_line_end == std::string::npos ? 0 : last_line_end + 1);
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // It grew while being read.
    if (text.size() > kEnvFileLimit) return std::nullopt;
  }
  return text;
}

// The file at the path, a symbolic link to a regular file included; nothing
// for anything else, so a FIFO or a device there can neither stall nor flood the run.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd;
  do {
    // Non-blocking, so opening a FIFO does not wait for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  auto text = read_regular_file(fd);
  ::close(fd);
  return text;
}

}  // namespace

EnvFileContents parse_env_file(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  EnvFileContents contents;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto line_end = text.find('\n');
    const auto line = text.substr(0, line_end);
    text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
    ++line_number;
    if (!parse_line(line, contents.entries)) {
      contents.bad_line = line_number;
      break;
    }
  }
  return contents;
}

void ensure_env_file(const std::filesystem::path& data_dir) {
  const auto path = data_dir / ".env";
  remove_leftover_temporaries(path);
  if (metadata_readable(path)) return;
  const auto shown = path.string();

  log::info(log::server, "Config file '{}' not found, creating with default settings...", shown);
  // Owner-only from its first moment; an existing name, even a dangling link, is never replaced.
  if (auto written = write_whole_file(path, DEFAULT_ENV_TEMPLATE, 0600, AtPath::keep); !written) {
    log::warn(log::server, "Failed to create default config file: {}. Using hardcoded defaults.", written.error());
    return;
  }
  log::info(log::server, "Created default config file: {}", shown);
  if (metadata_readable(path)) {
    if (auto restricted = restrict_permissions(path); !restricted) {
      log::warn(log::server, "Failed to set restrictive permissions on {}: {}", shown, restricted.error());
    } else {
      log::info(log::server, "Set file permissions to 600 (owner read/write only)");
    }
  }
  log::info(log::server, "Please review and adjust settings for your environment.");
}

void load_env_file(const std::filesystem::path& data_dir) {
  const auto text = read_file(data_dir / ".env");
  if (!text) return;
  for (const auto& entry : parse_env_file(*text).entries) {
    if (!process_variable(entry.key)) ::setenv(entry.key.c_str(), entry.value.c_str(), 1);
  }
}

}  // namespace tessaly

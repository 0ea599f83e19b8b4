/*
 * Parses log directives and applies them to each event. parse_filter splits the text at commas,
 * trims each item and builds a Directive from an optional target and a level, with "off" kept as
 * no level; one bad item rejects the whole text. Filter::allows takes the matching directive with
 * the longest target, the later one on ties, and passes events at or above its level.
 * filter_from_variable falls back to a lone info directive.
 */
#include "log/filter.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cctype>

namespace tessaly::log {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Outer optional: recognised; inner: the level, none meaning "off".
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  // Names compare without regard to case, so "WARN" and "Warn" both read as Warn.
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, level] : kLevels) {
    if (iequals(word, name)) return std::optional<Level>(level);
  }
  // Made in place: GCC takes a copied empty inner optional for a read of an unset value.
  if (iequals(word, "off")) return std::optional<std::optional<Level>>(std::in_place);
  return std::nullopt;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matches whole path segments only: "a::b" matches "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  const auto rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

bool Filter::allows(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target && !target_matches(*d.target, target)) continue;
    // Target length plus one ranks any targeted directive above an untargeted one at 0. Because of
    // >=, the later of two equally specific directives wins. For "info,a=warn" and target "a::x",
    // "a" scores 2 and beats 0.
    const std::size_t specificity = d.target ? d.target->size() + 1 : 0;
    const std::size_t best_specificity = best && best->target ? best->target->size() + 1 : 0;
    if (!best || specificity >= best_specificity) best = &d;
  }
  if (!best) return level == Level::Error;
  // An "off" directive has no level and rejects everything; otherwise max_level is the lowest
  // level that passes.
  return best->max_level && level >= *best->max_level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      Directive d;
      const auto eq = item.find('=');
      // Only the first '=' splits, so "a=b=c" gives the level text "b=c", which fails.
      const auto level_text = eq == std::string_view::npos ? item : item.substr(eq + 1);
      const auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      d.max_level = *level;
      if (eq != std::string_view::npos) {
        const auto target = item.substr(0, eq);
        if (target.empty() || !std::all_of(target.begin(), target.end(), is_target_char)) return std::nullopt;
        d.target = std::string(target);
      }
      directives.push_back(std::move(d));
    }
    // Empty items, as in "info,,debug" or after a trailing comma, are skipped.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

Filter filter_from_variable(const char* value) {
  if (value != nullptr && is_valid_utf8(value)) {
    if (auto parsed = parse_filter(value)) return std::move(*parsed);
  }
  return Filter({Directive{std::nullopt, Level::Info}});
}

}  // namespace tessaly::log

#pragma once
// nlohmann::json as an independent judge of which texts are JSON, on the
// texts where it judges by the grammar alone: our scanner refuses deeper
// nesting by design, nlohmann takes a NUL byte for the end of the text, skips
// a leading UTF-8 byte order mark, which the grammar does not allow, and it
// refuses numbers beyond a double, which the grammar allows.

#include "json_scan.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::fuzz {

namespace detail {

// Accepts every event; remembers why the text was refused.
struct GrammarOnly : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    number_overflow = std::string_view(e.what()).find("number overflow") != std::string_view::npos;
    return false;
  }

  bool number_overflow = false;
};

}  // namespace detail

// Whether `text` is JSON, or nothing where nlohmann is no fair judge.
inline std::optional<bool> nlohmann_says_json(std::string_view text) {
  const auto containers = std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; });
  if (static_cast<std::size_t>(containers) >= json::kMaxNesting || text.find('\0') != std::string_view::npos ||
      text.starts_with("\xEF\xBB\xBF")) {
    return std::nullopt;
  }
  detail::GrammarOnly sax;
  if (nlohmann::json::sax_parse(text, &sax)) return true;
  if (sax.number_overflow) return std::nullopt;
  return false;
}

}  // namespace tessaly::fuzz

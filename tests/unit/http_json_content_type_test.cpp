/*
 * Checks is_json_content_type against a table. The JSON type, or any type with a +json suffix,
 * passes regardless of case and with well-formed parameters. No header, other types, longer
 * subtypes, a parameter without a value, control or non-ASCII bytes, and a leading space all fail.
 */
#include "http/json_content_type.hpp"

#include <gtest/gtest.h>

namespace tessaly::http {
namespace {

TEST(JsonContentType, AcceptsJsonAndJsonSuffixesOnly) {
  const struct {
    std::optional<std::string_view> value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/ld+json", true},
      {"application/vnd.api+JSON", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-patch", false},
      {"application", false},
      {"application/", false},
      {"application/json; charset", false},
      {"application/json\x01", false},
      {" application/json", false},
      {"application/j\xc3\xa9son", false},
  };
  for (const auto& c : cases) {
    // An absent value prints as "(none)", so a failing case can still be told apart.
    EXPECT_EQ(is_json_content_type(c.value), c.json) << (c.value ? *c.value : "(none)");
  }
}

}  // namespace
}  // namespace tessaly::http

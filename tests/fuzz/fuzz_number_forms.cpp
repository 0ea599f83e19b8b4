// The settings' number forms against the standard library's own reading of
// the same digits.

#include "fuzz_check.hpp"

#include "number_forms.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

using namespace tessaly;
using fuzz::require;

// Checks one parse result against std::from_chars, the reference, in a fixed order: empty text,
// then anything that is not an optional '+' followed by digits, then a value out of range, then
// the value itself.
template <class T>
void check(std::string_view text, const tl::expected<T, NumberFormError>& parsed) {
  if (!parsed) require(!describe(parsed.error()).empty(), "every error has its text");
  if (text.empty()) {
    require(!parsed && parsed.error() == NumberFormError::Empty, "empty text is Empty");
    return;
  }
  // The '+' is stripped because from_chars would refuse it; "+" alone leaves no digits and so must
  // be InvalidDigit, like "-5" or " 5".
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) {
    require(!parsed && parsed.error() == NumberFormError::InvalidDigit, "anything but [+]digits is InvalidDigit");
    return;
  }
  T expected{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  // For example, "65536" overflows u16 and must be TooLarge, while as u64 it reads as 65536.
  if (error == std::errc::result_out_of_range) {
    require(!parsed && parsed.error() == NumberFormError::TooLarge, "a value beyond the type is TooLarge");
    return;
  }
  require(error == std::errc() && end == digits.data() + digits.size(), "the reference reads all digits");
  // Leading zeros count for nothing: "+007" must give 7.
  require(parsed && *parsed == expected, "the value is the decimal value of the digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  // The same text goes through both widths, so a text that fits u64 but not u16 is checked against
  // both outcomes.
  check(text, parse_u64(text));
  check(text, parse_u16(text));
  return 0;
}

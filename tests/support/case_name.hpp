#pragma once
// Names for the rows of parameterised tables, for tables whose rows are told
// apart by the text they feed in (a payload, a path, a body). The name is the
// row number, which keeps names unique, then the text's letters and digits with
// every run of anything else as one underscore: row 3 with {"seq":1} is
// "3_seq_1". Names stay plain text whatever bytes the row holds.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly::testing {

inline std::string case_name(std::size_t row, std::string_view text) {
  // Long enough to recognise the row, short enough for a line of test output.
  constexpr std::size_t kLongest = 60;
  std::string name = std::to_string(row) + '_';
  for (const char c : text) {
    if (name.size() >= kLongest) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) {
      name += c;
    } else if (name.back() != '_') {
      name += '_';
    }
  }
  if (name.back() == '_') name.pop_back();
  return name;
}

// The name generator for a table whose rows are told apart by one text member:
// INSTANTIATE_TEST_SUITE_P(..., NamedBy<&ReadCase::payload>()).
template <auto Member>
struct NamedBy {
  template <class Info>
  std::string operator()(const Info& info) const {
    return case_name(info.index, info.param.*Member);
  }
};

}  // namespace tessaly::testing

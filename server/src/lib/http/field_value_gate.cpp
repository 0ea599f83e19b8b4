#include "http/field_value_gate.hpp"

#include "http/field_text.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace tessaly::http {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// Any byte the parser takes in a value but a space or a tab, which it would trim.
constexpr char kStandIn = '?';

// A control byte that the parser refuses in a field value and that may be stood in for.
bool needs_stand_in(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\0' && u != '\t' && u != '\r' && u != '\n') || u == 0x7F;
}

// The fields by which the parser tells where a message ends and what the
// connection does next: their values reach it exactly as sent.
bool frames_the_message(std::string_view name) {
  constexpr std::array<std::string_view, 5> framing = {"content-length", "transfer-encoding", "connection",
                                                       "proxy-connection", "upgrade"};
  return std::any_of(framing.begin(), framing.end(),
                     [&](std::string_view framing_name) { return boost::beast::iequals(name, framing_name); });
}

bool continues_a_fold(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// The lines of `text`, each without its line end; `text` ends with one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find(kLineEnd, start);
    lines.push_back(text.substr(start, end - start));
    start = end + kLineEnd.size();
  }
  return lines;
}

std::size_t fields_in(std::string_view lines) {
  const auto all = lines_of(lines);
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](auto l) { return !continues_a_fold(l); }));
}

std::size_t moved_back(std::size_t offset, std::size_t count) { return offset > count ? offset - count : 0; }

// A NUL, or a line end other than CR LF, in text[from, to); a CR at the end of the text is not judged yet.
bool refused_in(std::string_view text, std::size_t from, std::size_t to) {
  for (auto i = from; i < to; ++i) {
    const char c = text[i];
    if (c == '\0' || (c == '\n' && (i == 0 || text[i - 1] != '\r')) ||
        (c == '\r' && i + 1 < text.size() && text[i + 1] != '\n')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t FieldValueGate::readable(std::span<char> pending, std::size_t fields_read) {
  if (header_end_ != kUnknown) return header_end_;
  const std::string_view text(pending.data(), pending.size());
  if (fields_begin_ == kUnknown) {
    // The request line is the parser's alone, to refuse as soon as it can.
    const auto line_end = text.find(kLineEnd);
    if (line_end == std::string_view::npos) return pending.size();
    fields_begin_ = line_end + kLineEnd.size();
    clean_until_ = fields_begin_;
  }
  if (held_from_ == kUnknown) {
    const auto found = std::find_if(text.begin() + clean_until_, text.end(), needs_stand_in);
    clean_until_ = static_cast<std::size_t>(found - text.begin());
    if (found == text.end()) return pending.size();
    const auto line_start = text.rfind(kLineEnd, clean_until_);
    held_from_ =
        line_start == std::string_view::npos ? fields_begin_ : std::max(line_start + kLineEnd.size(), fields_begin_);
    searched_until_ = held_from_;
  }
  // The held line holds a byte, so the empty line that ends the header comes after its own line end.
  const auto end = text.find(kHeaderEnd, searched_until_);
  // What the parser refuses whatever stands in goes to it at once, to be refused now.
  const auto checked = end == std::string_view::npos ? text.size() : end;
  if (refused_in(text, std::max(checked_until_, held_from_), checked)) return pending.size();
  checked_until_ = checked > 0 && text[checked - 1] == '\r' ? checked - 1 : checked;
  if (end == std::string_view::npos) {
    searched_until_ = std::max(held_from_, moved_back(text.size(), kHeaderEnd.size() - 1));
    return held_from_;
  }
  const auto before = text.substr(fields_begin_, held_from_ - fields_begin_);
  write_stand_ins(pending.subspan(held_from_, end + kLineEnd.size() - held_from_), fields_read + fields_in(before));
  header_end_ = end + kHeaderEnd.size();
  return header_end_;
}

void FieldValueGate::taken(std::size_t count) {
  if (count == 0) return;
  for (auto* offset : {&fields_begin_, &held_from_, &header_end_}) {
    if (*offset != kUnknown) *offset = moved_back(*offset, count);
  }
  clean_until_ = moved_back(clean_until_, count);
  searched_until_ = moved_back(searched_until_, count);
  checked_until_ = moved_back(checked_until_, count);
}

void FieldValueGate::write_stand_ins(std::span<char> lines, std::size_t first_field) {
  const auto all = lines_of(std::string_view(lines.data(), lines.size()));
  std::size_t field = first_field;
  // A held line that continues a fold belongs to a field that began before it.
  std::size_t line = 0;
  while (line < all.size() && continues_a_fold(all[line])) ++line;
  for (; line < all.size(); ++field) {
    const auto field_line = all[line];
    const bool folded = line + 1 < all.size() && continues_a_fold(all[line + 1]);
    for (++line; line < all.size() && continues_a_fold(all[line]); ++line) {
    }
    const auto colon = field_line.find(':');
    if (folded || colon == std::string_view::npos || frames_the_message(field_line.substr(0, colon))) continue;
    const auto value = field_line.substr(colon + 1);
    if (std::none_of(value.begin(), value.end(), needs_stand_in)) continue;
    sent_values_.push_back({field, std::string(trim_spaces_and_tabs(value))});
    const auto at = static_cast<std::size_t>(value.data() - lines.data());
    std::replace_if(lines.begin() + at, lines.begin() + at + value.size(), needs_stand_in, kStandIn);
  }
}

}  // namespace tessaly::http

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

// The parser keeps fields of one name together, so they are known by their name and their place among its fields.
std::string key_of(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return key;
}

std::string_view name_of(std::string_view field_line) { return field_line.substr(0, field_line.find(':')); }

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

std::size_t FieldValueGate::readable(std::span<char> pending) {
  if (header_end_ != kUnknown) return header_end_;
  const std::string_view text(pending.data(), pending.size());
  if (fields_begin_ == kUnknown) {
    // The request line is the parser's alone, to refuse as soon as it can.
    const auto line_end = text.find(kLineEnd);
    if (line_end == std::string_view::npos) return pending.size();
    fields_begin_ = line_end + kLineEnd.size();
    clean_until_ = counted_until_ = searched_until_ = fields_begin_;
  }
  // Nothing after the header is looked at: it is a body or the next request.
  const auto empty_line = find_empty_line(text);
  const auto fields_end = empty_line == kUnknown ? text.size() : empty_line;
  if (held_from_ == kUnknown) {
    const auto found = std::find_if(text.begin() + clean_until_, text.begin() + fields_end, needs_stand_in);
    clean_until_ = static_cast<std::size_t>(found - text.begin());
    if (clean_until_ == fields_end) {
      counted_until_ = count_names(text, counted_until_, fields_end);
      return pending.size();
    }
    const auto line_start = text.rfind(kLineEnd, clean_until_);
    held_from_ =
        line_start == std::string_view::npos ? fields_begin_ : std::max(line_start + kLineEnd.size(), fields_begin_);
    counted_until_ = count_names(text, counted_until_, held_from_);
  }
  // What the parser refuses whatever stands in goes to it at once, to be refused now.
  if (refused_in(text, std::max(checked_until_, held_from_), fields_end)) return pending.size();
  checked_until_ = fields_end > 0 && text[fields_end - 1] == '\r' ? fields_end - 1 : fields_end;
  if (empty_line == kUnknown) return held_from_;
  write_stand_ins(pending.subspan(held_from_, empty_line - held_from_));
  header_end_ = empty_line + kLineEnd.size();
  return header_end_;
}

// Where the empty line that ends the header begins, once it has come.
std::size_t FieldValueGate::find_empty_line(std::string_view text) {
  if (text.substr(fields_begin_, kLineEnd.size()) == kLineEnd) return fields_begin_;
  const auto end = text.find(kHeaderEnd, searched_until_);
  if (end != std::string_view::npos) return end + kLineEnd.size();
  searched_until_ = std::max(searched_until_, moved_back(text.size(), kHeaderEnd.size() - 1));
  return kUnknown;
}

void FieldValueGate::taken(std::size_t count) {
  if (count == 0) return;
  for (auto* offset : {&fields_begin_, &held_from_, &header_end_}) {
    if (*offset != kUnknown) *offset = moved_back(*offset, count);
  }
  counted_until_ = moved_back(counted_until_, count);
  clean_until_ = moved_back(clean_until_, count);
  searched_until_ = moved_back(searched_until_, count);
  checked_until_ = moved_back(checked_until_, count);
}

void FieldValueGate::restore(std::vector<Header>& fields) const {
  if (sent_values_.empty()) return;
  std::map<std::string, std::size_t> named;
  for (auto& field : fields) {
    const auto occurrence = named[key_of(field.name)]++;
    const auto sent = std::find_if(sent_values_.begin(), sent_values_.end(), [&](const SentValue& v) {
      return v.occurrence == occurrence && boost::beast::iequals(v.name, field.name);
    });
    if (sent != sent_values_.end()) field.value = sent->value;
  }
}

// Counts the names of the whole field lines in text[from, to), which begins
// where a line does; returns where the first line not counted begins.
std::size_t FieldValueGate::count_names(std::string_view text, std::size_t from, std::size_t to) {
  while (from < to) {
    const auto end = text.find(kLineEnd, from);
    if (end == std::string_view::npos || end + kLineEnd.size() > to) break;
    const auto line = text.substr(from, end - from);
    if (!continues_a_fold(line)) ++fields_named_[key_of(name_of(line))];
    from = end + kLineEnd.size();
  }
  return from;
}

void FieldValueGate::write_stand_ins(std::span<char> lines) {
  const auto all = lines_of(std::string_view(lines.data(), lines.size()));
  // A held line that continues a fold belongs to a field that began before it.
  std::size_t line = 0;
  while (line < all.size() && continues_a_fold(all[line])) ++line;
  while (line < all.size()) {
    const auto field_line = all[line];
    const auto name = name_of(field_line);
    const auto occurrence = fields_named_[key_of(name)]++;
    const bool folded = line + 1 < all.size() && continues_a_fold(all[line + 1]);
    for (++line; line < all.size() && continues_a_fold(all[line]); ++line) {
    }
    if (folded || name.size() == field_line.size() || frames_the_message(name)) continue;
    const auto value = field_line.substr(name.size() + 1);
    if (std::none_of(value.begin(), value.end(), needs_stand_in)) continue;
    sent_values_.push_back({std::string(name), occurrence, std::string(trim_spaces_and_tabs(value))});
    const auto at = static_cast<std::size_t>(value.data() - lines.data());
    std::replace_if(lines.begin() + at, lines.begin() + at + value.size(), needs_stand_in, kStandIn);
  }
}

}  // namespace tessaly::http

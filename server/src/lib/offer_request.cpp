/*
 * Reads the JSON body of an offer request into a SessionDescription and writes the JSON answer.
 * OfferReader scans the body once, accepting the request and its description either as objects
 * with named fields or as arrays by position, and keeps the first shape fault with its byte
 * offset; syntax faults stay in the scanner. read_offer_request turns these into 400 for malformed
 * JSON or 422 for a wrong shape, each worded with a line and column.
 */
#include "offer_request.hpp"

#include "json_scan.hpp"
#include "json_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace tessaly {
namespace {

constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapePrefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kTypeNames = "`offer`, `pranswer`, `answer`, `rollback`, `Unspecified`";

std::string describe_fault(std::string_view prefix, std::string_view what, std::string_view body, std::size_t offset) {
  const std::string_view before = body.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto newline = before.rfind('\n');
  const auto column = offset - (newline == std::string_view::npos ? 0 : newline + 1) + 1;
  return fmt::format("{}{} at line {} column {}", prefix, what, line, column);
}

OfferError syntax_error(std::string_view body, const json::Scanner& scanner) {
  return {400, describe_fault(kSyntaxPrefix, scanner.error(), body, scanner.error_offset())};
}

// Reads the record while it scans the body, stopping at the first fault: a
// syntax fault from the scanner or a wrong shape of its own.
class OfferReader {
 public:
  struct Fault {
    std::string what;
    std::size_t offset;
  };

  explicit OfferReader(std::string_view body) : body_(body), in_(body) {}

  bool read(SessionDescription& offer) {
    in_.skip_whitespace();
    return read_request(offer) && in_.expect_end();
  }
  const json::Scanner& scanner() const { return in_; }
  const std::optional<Fault>& fault() const { return fault_; }

 private:
  bool read_request(SessionDescription& offer) {
    if (in_.peek() == '{') {
      bool seen_sdp = false;
      // Unknown keys are skipped. A second "sdp" is a duplicate fault, and a missing one is
      // reported only once the object has closed.
      return in_.read_object([&](const json::Key& key) {
        if (!key.is("sdp")) return in_.skip_value();
        return first(seen_sdp, "sdp") && read_description(offer);
      }) && (seen_sdp || fault("missing field `sdp`"));
    }
    if (in_.peek() == '[') {
      std::size_t count = 0;
      // Elements past the first are skipped but still counted, so a two-element array gives
      // "invalid length 2"; that fault's offset is past the closing bracket.
      return in_.read_array([&](std::size_t index) {
        count = index + 1;
        return index == 0 ? read_description(offer) : in_.skip_value();
      }) && (count == 1 || fault(fmt::format("invalid length {}, expected struct OfferRequest with 1 element", count)));
    }
    return wrong_type("struct OfferRequest");
  }

  bool read_description(SessionDescription& description) {
    if (in_.peek() == '{') {
      bool seen_type = false, seen_sdp = false;
      return in_.read_object([&](const json::Key& key) {
        // Both fields may come in any order; each is checked for duplicates like "sdp" above.
        if (key.is("type")) return first(seen_type, "type") && read_type(description.type);
        if (key.is("sdp")) return first(seen_sdp, "sdp") && read_text(description.sdp);
        return in_.skip_value();
      }) && (seen_type || fault("missing field `type`")) &&
             (seen_sdp || fault("missing field `sdp`"));
    }
    if (in_.peek() == '[') {
      std::size_t count = 0;
      return in_.read_array([&](std::size_t index) {
        count = index + 1;
        switch (index) {
          case 0: return read_type(description.type);
          case 1: return read_text(description.sdp);
          default: return in_.skip_value();
        }
      }) && (count == 2 ||
             fault(fmt::format("invalid length {}, expected struct SessionDescription with 2 elements", count)));
    }
    return wrong_type("struct SessionDescription");
  }

  bool read_type(SdpType& type) {
    std::string name;
    if (!read_text(name)) return false;
    const auto known = sdp_type_from_name(name);
    if (!known) return fault(fmt::format("unknown variant `{}`, expected one of {}", name, kTypeNames));
    type = *known;
    return true;
  }

  bool read_text(std::string& text) { return in_.peek() == '"' ? in_.read_string(text) : wrong_type("a string"); }

  bool first(bool& seen, std::string_view name) {
    // exchange returns the old flag: the first sighting passes and sets it, and a second one is a
    // fault.
    return !std::exchange(seen, true) || fault(fmt::format("duplicate field `{}`", name));
  }

  // Consumes the value at the cursor and reports it as the wrong kind.
  bool wrong_type(std::string_view expected) {
    const char lead = in_.peek();
    const std::size_t start = in_.offset();
    std::string text;
    // The value is consumed first, so the fault's offset falls just after it and raw covers its
    // whole text.
    if (!(lead == '"' ? in_.read_string(text) : in_.skip_value())) return false;
    const std::string_view raw = body_.substr(start, in_.offset() - start);
    std::string found;
    switch (lead) {
      case '"':
        found = "string ";
        json::append_string(found, text);
        break;
      case '{': found = "map"; break;
      case '[': found = "sequence"; break;
      case 'n': found = "null"; break;
      case 't':
      case 'f': found = fmt::format("boolean `{}`", raw); break;
      default:
        // Named by its form, never worked out: a number beyond any double is
        // still well-formed JSON of the wrong type.
        found = fmt::format("{} `{}`", raw.find_first_of(".eE") == raw.npos ? "integer" : "floating point", raw);
    }
    return fault(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  // Always false, so it ends an && chain; placed after ||, it runs only when the check before it
  // failed.
  bool fault(std::string what) {
    fault_ = Fault{std::move(what), in_.offset()};
    return false;
  }

  std::string_view body_;
  json::Scanner in_;
  std::optional<Fault> fault_;
};

}  // namespace

tl::expected<SessionDescription, OfferError> read_offer_request(std::string_view body) {
  OfferReader reader(body);
  SessionDescription offer{};
  if (reader.read(offer)) return offer;
  const auto& fault = reader.fault();
  // No fault recorded means the scanner itself stopped, on a syntax fault.
  if (!fault) return tl::unexpected(syntax_error(body, reader.scanner()));
  // A wrong shape counts only once the whole body has proved well-formed.
  json::Scanner whole(body);
  whole.skip_whitespace();
  if (!whole.skip_value() || !whole.expect_end()) return tl::unexpected(syntax_error(body, whole));
  return tl::unexpected(OfferError{422, describe_fault(kShapePrefix, fault->what, body, fault->offset)});
}

std::string write_offer_response(const SessionDescription& answer, std::string_view pc_id) {
  std::string out;
  // Room for the escaped line ends of a typical SDP.
  out.reserve(answer.sdp.size() + answer.sdp.size() / 8 + pc_id.size() + 64);
  out += R"({"sdp":{"type":)";
  json::append_string(out, sdp_type_name(answer.type));
  out += R"(,"sdp":)";
  json::append_string(out, answer.sdp);
  out += R"(},"pc_id":)";
  json::append_string(out, pc_id);
  out += '}';
  return out;
}

}  // namespace tessaly

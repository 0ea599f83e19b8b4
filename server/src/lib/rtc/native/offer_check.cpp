/*
 * Decides whether an offer can be taken, returning the reason for refusal as text, or nothing when
 * it passes. The stack parses the offer, and a parse failure is reported with the failing line's
 * number and a shortened copy of it. Each media section must be an SCTP data channel in a form the
 * stack accepts, with a valid port and message limit. Its paired transport must carry valid ICE
 * credentials, a fingerprint of the right length and a usable DTLS role. The first failing check
 * is the one reported.
 */
#include "rtc/offer_check.hpp"

#include "log/outside_text.hpp"

#include <api/jsep.h>
#include <api/media_types.h>
#include <p2p/base/transport_description.h>
#include <p2p/base/transport_info.h>
#include <pc/media_protocol_names.h>
#include <pc/session_description.h>
#include <rtc_base/message_digest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tessaly::rtc_adapter {
namespace {

// RFC 8839: ice-char is ALPHA / DIGIT / "+" / "/".
bool is_ice_text(std::string_view text, std::size_t min_length) {
  // Length is checked before the characters, so a 3-character user fragment fails at once, and
  // anything over 256 is refused too.
  return text.size() >= min_length && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
         });
}

// The digest length each hash function of RFC 8122 gives.
std::optional<std::size_t> digest_length(std::string_view algorithm) {
  constexpr std::array<std::pair<const char*, std::size_t>, 6> kLengths{{
      {rtc::DIGEST_MD5, 16},
      {rtc::DIGEST_SHA_1, 20},
      {rtc::DIGEST_SHA_224, 28},
      {rtc::DIGEST_SHA_256, 32},
      {rtc::DIGEST_SHA_384, 48},
      {rtc::DIGEST_SHA_512, 64},
  }};
  // An algorithm outside the table yields nothing, which never equals a digest size, so the caller
  // refuses it.
  for (const auto& [name, length] : kLengths) {
    if (algorithm == name) return length;
  }
  return std::nullopt;
}

std::optional<std::string> transport_refusal(const cricket::TransportDescription& transport) {
  if (!is_ice_text(transport.ice_ufrag, 4)) return "its ICE user fragment is not 4 to 256 ICE characters";
  if (!is_ice_text(transport.ice_pwd, 22)) return "its ICE password is not 22 to 256 ICE characters";
  const auto* fingerprint = transport.identity_fingerprint.get();
  if (fingerprint == nullptr) return "it has no DTLS fingerprint";
  if (digest_length(fingerprint->algorithm) != fingerprint->digest.size()) {
    return fmt::format("its {} fingerprint is {} bytes long", fingerprint->algorithm, fingerprint->digest.size());
  }
  // holdconn, and any value outside the enumeration, end at the generic refusal below.
  switch (transport.connection_role) {
    case cricket::CONNECTIONROLE_ACTPASS:
    case cricket::CONNECTIONROLE_ACTIVE:
    case cricket::CONNECTIONROLE_PASSIVE: return std::nullopt;
    case cricket::CONNECTIONROLE_NONE: return "it has no DTLS setup role";
    case cricket::CONNECTIONROLE_HOLDCONN: break;
  }
  return "its DTLS setup role is not actpass, active or passive";
}

// How much of the line the stack could not read a refusal shows: enough to find it.
constexpr std::size_t kShownLineBytes = 80;

std::string media_name(const cricket::MediaContentDescription& media) {
  // An unsupported section shows the media type the peer wrote; a known one shows the stack's name
  // for its type.
  if (const auto* unsupported = media.as_unsupported()) return log::outside_text(unsupported->media_type());
  return cricket::MediaTypeToString(media.type());
}

// The 1-based number of the first line of `sdp` that reads `line`, as the stack splits lines.
std::size_t line_number(std::string_view sdp, std::string_view line) {
  std::size_t number = 1;
  while (!sdp.empty()) {
    const auto feed = sdp.find('\n');
    auto text = sdp.substr(0, feed);
    if (text.ends_with('\r')) text.remove_suffix(1);
    // If no line matches, counting runs to the end of the text, so the number lands on the last
    // line, or one past it when the text ends in a newline.
    if (text == line || feed == std::string_view::npos) return number;
    sdp.remove_prefix(feed + 1);
    ++number;
  }
  return number;
}

std::string unreadable(std::string_view sdp, const webrtc::SdpParseError& error) {
  const auto why = log::outside_text(error.description);
  // A parse error that names no line reports only the stack's description.
  if (error.line.empty()) return fmt::format("unreadable: {}", why);
  return fmt::format("unreadable at line {} \"{}\": {}", line_number(sdp, error.line),
                     log::outside_text(error.line, kShownLineBytes), why);
}

std::optional<std::string> section_refusal(const cricket::ContentInfo& content,
                                           const cricket::TransportInfo* transport) {
  const auto& media = *content.media_description();
  const auto* data = media.as_sctp();
  if (content.type != cricket::MediaProtocolType::kSctp || data == nullptr) {
    return fmt::format("it is {} {}, not a data channel", media_name(media), log::outside_text(media.protocol()));
  }
  const auto protocol = data->protocol();
  // Accepted forms are UDP/DTLS/SCTP without an sctpmap attribute, or the older DTLS/SCTP with or
  // without one. Anything else, such as UDP/DTLS/SCTP with sctpmap, is refused.
  const bool current_form = protocol == cricket::kMediaProtocolUdpDtlsSctp && !data->use_sctpmap();
  if (!current_form && protocol != cricket::kMediaProtocolDtlsSctp) {
    return fmt::format("its data channel is carried as {} rather than UDP/DTLS/SCTP webrtc-datachannel",
                       log::outside_text(protocol));
  }
  if (data->port() < 1 || data->port() > 65535) return fmt::format("its SCTP port {} is out of range", data->port());
  // 0 stands for "any size".
  if (data->max_message_size() < 0) return fmt::format("its max-message-size {} is negative", data->max_message_size());
  if (transport == nullptr) return "it has no transport";
  return transport_refusal(transport->description);
}

}  // namespace

std::optional<std::string> offer_refusal(std::string_view sdp) {
  webrtc::SdpParseError error;
  const auto parsed = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, std::string(sdp), &error);
  if (!parsed) return unreadable(sdp, error);
  const auto& description = *parsed->description();
  const auto& contents = description.contents();
  if (contents.empty()) return "it has no media section";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // By position, as the stack pairs them: sections without a=mid share
    // one name until the stack names them.
    const auto& transports = description.transport_infos();
    // Sections are numbered from 0 in the refusal, and rejected sections are checked just like
    // open ones.
    if (auto refusal = section_refusal(contents[i], i < transports.size() ? &transports[i] : nullptr)) {
      return fmt::format("media section {}: {}", i, *refusal);
    }
  }
  // An offer whose sections all pass every check but are all rejected is still refused.
  const bool any_open = std::any_of(contents.begin(), contents.end(), [](const auto& c) { return !c.rejected; });
  if (!any_open) return "every media section is rejected";
  return std::nullopt;
}

}  // namespace tessaly::rtc_adapter

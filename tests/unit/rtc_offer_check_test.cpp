/*
 * Checks offer_refusal, which reads an SDP offer and returns std::nullopt when it accepts it, or
 * else a text saying which part it refuses and why. Offers start from recorded peer fixtures
 * (real_offer) and are edited one line at a time by with_line. Accepted cases are unmodified peer
 * offers, extreme max-message-size values and a second data-channel section. Refused cases are
 * matched by substring only, and the last test bounds a refusal's length and checks that control
 * bytes never appear raw in it.
 */
#include "rtc/offer_check.hpp"

#include "offer_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaly {
namespace {

using ::testing::HasSubstr;
using testing::real_offer;

// The offer with its line that starts with `prefix` replaced (or dropped when
// `line` is empty).
std::string with_line(std::string sdp, std::string_view prefix, std::string_view line) {
  // Searching for the preceding CRLF matches `prefix` only at the start of a line, never on the
  // first line; start points at that CRLF, and a missing line throws rather than leaving the offer
  // unchanged.
  const auto start = sdp.find("\r\n" + std::string(prefix));
  if (start == std::string::npos) throw std::invalid_argument("no line " + std::string(prefix));
  const auto end = sdp.find("\r\n", start + 2);
  // The replaced range runs from the line's first byte through its own CRLF: for a=setup:actpass
  // it covers those 15 bytes plus the CRLF. A new line gets a CRLF back, while an empty `line`
  // removes the line entirely.
  sdp.replace(start + 2, end + 2 - (start + 2), line.empty() ? "" : std::string(line) + "\r\n");
  return sdp;
}

TEST(OfferCheck, LetsThroughTheOffersOfRealPeers) {
  for (const auto* name : {"chromium", "firefox", "aiortc"}) {
    EXPECT_EQ(rtc_adapter::offer_refusal(real_offer(name)), std::nullopt) << name;
  }
}

TEST(OfferCheck, LetsThroughAMaxMessageSizeOfAnySize) {
  // 0, 1 and 2147483647, the largest 32-bit signed int, all pass; 4294967296 is refused further
  // down.
  for (const auto* size : {"0", "1", "2147483647"}) {
    const auto sdp =
        with_line(real_offer("chromium"), "a=max-message-size:", std::string("a=max-message-size:") + size);
    EXPECT_EQ(rtc_adapter::offer_refusal(sdp), std::nullopt) << size;
  }
}

TEST(OfferCheck, LetsThroughASecondDataChannelSection) {
  const auto chromium = real_offer("chromium");
  const auto section = chromium.substr(chromium.find("m=application"));
  // The copied section runs from m=application to the end of the offer; it gets mid 1 and is
  // appended, and the BUNDLE group is rewritten to list both mids.
  const auto sdp =
      with_line(chromium, "a=group:BUNDLE", "a=group:BUNDLE 0 1") + with_line(section, "a=mid:", "a=mid:1");
  EXPECT_EQ(rtc_adapter::offer_refusal(sdp), std::nullopt);
}

TEST(OfferCheck, RefusesWhatTheStackCannotApply) {
  const auto chromium = real_offer("chromium");
  const auto aiortc = real_offer("aiortc");
  // 257 bytes, used for both the too-long ICE user fragment and the too-long password.
  const std::string long_ice(257, 'a');
  struct Case {
    std::string name;
    std::string sdp;
    std::string reason;
  };
  // Each reason is a substring, so a case pins only the part that sets it apart; for the Firefox
  // offer "it is audio" leaves the section index open.
  const Case cases[] = {
      {"audio", real_offer("chromium-audio"), "media section 0: it is audio UDP/TLS/RTP/SAVPF, not a data channel"},
      {"video", real_offer("chromium-video"), "media section 0: it is video UDP/TLS/RTP/SAVPF, not a data channel"},
      {"audio and video after the data channel", real_offer("firefox-audio-video"), "it is audio"},
      {"unknown media", with_line(chromium, "m=application", "m=message 9 UDP/DTLS/SCTP webrtc-datachannel"),
       "it is message UDP/DTLS/SCTP, not a data channel"},
      {"no m-line", with_line(chromium.substr(0, chromium.find("m=application")), "a=group:BUNDLE", ""),
       "it has no media section"},
      {"not SDP", "v=0\r\nthis is not sdp\r\n", "unreadable at line 2 \"this is not sdp\": Expect line: o="},
      {"ufrag too short", with_line(chromium, "a=ice-ufrag:", "a=ice-ufrag:abc"), "ICE user fragment"},
      {"ufrag too long", with_line(chromium, "a=ice-ufrag:", "a=ice-ufrag:" + long_ice), "ICE user fragment"},
      {"ufrag with a dash", with_line(chromium, "a=ice-ufrag:", "a=ice-ufrag:ab-cd"), "ICE user fragment"},
      {"no ufrag", with_line(chromium, "a=ice-ufrag:", ""), "ICE user fragment"},
      {"password too short", with_line(chromium, "a=ice-pwd:", "a=ice-pwd:0123456789abcdef01234"), "ICE password"},
      {"password too long", with_line(chromium, "a=ice-pwd:", "a=ice-pwd:" + long_ice), "ICE password"},
      {"password with a dot", with_line(chromium, "a=ice-pwd:", "a=ice-pwd:0123456789abcdef012345."), "ICE password"},
      {"no fingerprint", with_line(chromium, "a=fingerprint:", ""), "no DTLS fingerprint"},
      {"fingerprint too short", with_line(chromium, "a=fingerprint:", "a=fingerprint:sha-256 0E:F5:EE:E0"),
       "sha-256 fingerprint is 4 bytes long"},
      {"fingerprint of an unknown hash", with_line(chromium, "a=fingerprint:", "a=fingerprint:sha-3 0E:F5"),
       "unreadable"},
      {"no setup role", with_line(chromium, "a=setup:", ""), "no DTLS setup role"},
      {"setup holdconn", with_line(chromium, "a=setup:", "a=setup:holdconn"), "setup role is not"},
      {"SCTP port 0", with_line(chromium, "a=sctp-port:", "a=sctp-port:0"), "SCTP port 0 is out of range"},
      {"SCTP port 65536", with_line(chromium, "a=sctp-port:", "a=sctp-port:65536"), "SCTP port 65536 is out of range"},
      {"old form, SCTP port 0", with_line(aiortc, "m=application", "m=application 9 DTLS/SCTP 0"),
       "SCTP port 0 is out of range"},
      {"negative max-message-size", with_line(chromium, "a=max-message-size:", "a=max-message-size:-65536"),
       "max-message-size -65536 is negative"},
      {"max-message-size beyond the stack's int",
       with_line(chromium, "a=max-message-size:", "a=max-message-size:4294967296"), "unreadable"},
      {"data channel over TCP",
       with_line(chromium, "m=application", "m=application 9 TCP/DTLS/SCTP webrtc-datachannel"),
       "carried as TCP/DTLS/SCTP"},
      {"current protocol with a port as format",
       with_line(with_line(chromium, "m=application", "m=application 9 UDP/DTLS/SCTP 5000"), "a=sctp-port:", ""),
       "carried as UDP/DTLS/SCTP"},
      {"a bad fingerprint in a second section without a=mid",
       with_line(chromium, "a=mid:", "") +
           with_line(with_line(chromium.substr(chromium.find("m=application")), "a=mid:", ""),
                     "a=fingerprint:", "a=fingerprint:sha-256 0E:F5"),
       "media section 1: its sha-256 fingerprint is 2 bytes long"},
      {"the only section rejected",
       with_line(chromium, "m=application", "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"),
       "every media section is rejected"},
  };
  for (const auto& c : cases) {
    const auto refusal = rtc_adapter::offer_refusal(c.sdp);
    // ASSERT rather than EXPECT, because the next line dereferences the refusal.
    ASSERT_TRUE(refusal.has_value()) << c.name;
    EXPECT_THAT(*refusal, HasSubstr(c.reason)) << c.name;
  }
}

// A refusal that quotes hostile input must stay under 400 bytes, carry a "bytes cut]" marker where
// the input was shortened, and show ESC and BEL only as \x1b and \x07 escapes.
TEST(OfferCheck, SaysWhereAndWhyInAFewHundredBytesWithNothingRaw) {
  const auto chromium = real_offer("chromium");
  // Terminal escape sequences followed by 65536 bytes of 'x', far more than a refusal may quote.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J" + std::string(65536, 'x');
  struct Case {
    std::string name;
    std::string sdp;
    std::string start;
  };
  const Case cases[] = {
      {"an unreadable 64 KiB line", with_line(chromium, "a=setup:", "a=setup:" + hostile),
       "unreadable at line 15 \"a=setup:\\x1b]0;owned\\x07\\x1b[2Jxxx"},
      {"a 64 KiB media name",
       with_line(chromium, "m=application", "m=" + hostile + " 9 UDP/DTLS/SCTP webrtc-datachannel"),
       "media section 0: it is \\x1b]0;owned\\x07\\x1b[2Jxxx"},
      {"a 64 KiB value", with_line(chromium, "a=max-message-size:", "a=max-message-size:1" + hostile),
       "unreadable at line 18 \"a=max-message-size:1\\x1b]0;owned\\x07\\x1b[2Jxxx"},
  };
  for (const auto& c : cases) {
    const auto refusal = rtc_adapter::offer_refusal(c.sdp);
    ASSERT_TRUE(refusal.has_value()) << c.name;
    EXPECT_TRUE(refusal->starts_with(c.start)) << c.name << ": " << *refusal;
    EXPECT_THAT(*refusal, HasSubstr("bytes cut]")) << c.name;
    EXPECT_LT(refusal->size(), 400u) << c.name;
    EXPECT_EQ(refusal->find_first_of("\x1b\x07"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tessaly

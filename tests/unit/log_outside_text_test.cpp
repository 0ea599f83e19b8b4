/*
 * Tests outside_text, which prepares text that comes from outside for a log line. Every byte a
 * terminal could act on becomes a \xNN escape, well-formed letters beyond ASCII pass through, and
 * the result is cut at a byte limit with a count of the bytes removed. The last test shows that
 * format_line applies the same treatment to messages.
 */
#include "log/outside_text.hpp"

#include "log/output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaly::log {
namespace {

TEST(OutsideText, EscapesEveryByteATerminalWouldActOn) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // U+009B is escaped byte by byte even though it is well-formed UTF-8, because it is a C1
  // control. Truncated and overlong sequences are escaped per byte too, while valid letters stay
  // raw.
  const Case cases[] = {
      {"plain text", "a=candidate:1 1 udp 1 10.0.0.2 5000 typ host", "a=candidate:1 1 udp 1 10.0.0.2 5000 typ host"},
      {"escape and bell", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"line breaks and tab", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 CSI as UTF-8",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"8-bit CSI, not UTF-8",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"letters beyond ASCII", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a truncated sequence", "\xe2\x82", "\\xe2\\x82"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outside_text(c.text), c.shown) << c.name;
  }
}

TEST(OutsideText, KeepsTheLimitAndSaysHowMuchItCut) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  // The limit counts shown bytes, escapes included, and a unit that would straddle it is dropped
  // whole. For "abcdef\x1b" with a limit of 9, six letters plus the four-character escape make 10,
  // so the escape goes and 1 byte is counted as cut.
  const Case cases[] = {
      {"exactly the limit", std::string(8, 'a'), 8, "aaaaaaaa"},
      {"one byte over", std::string(9, 'a'), 8, "aaaaaaaa...[1 bytes cut]"},
      {"a 64 KiB line", std::string(65536, 'x'), 4, "xxxx...[65532 bytes cut]"},
      {"an escape is never split", "abcdef\x1b", 9, "abcdef...[1 bytes cut]"},
      {"nor a character", "abcdefg\xc3\xa9", 8, "abcdefg...[2 bytes cut]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outside_text(c.text, c.limit), c.shown) << c.name;
}

TEST(OutsideText, NoLineOfTheLogCarriesARawControlCharacter) {
  const auto line = format_line(server, Level::Warn, "from a client: \x1b[31mred\x07", false);
  EXPECT_NE(line.find("from a client: \\x1b[31mred\\x07\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tessaly::log

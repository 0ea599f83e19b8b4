#pragma once
// Text that came from outside the process (a client's request, the WebRTC
// stack's records, the settings file), made fit for one line of our log.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly::log {

// The most a single field of outside text may take of a line.
inline constexpr std::size_t kOutsideTextLimit = 256;

// `text` with control characters (C0, DEL, C1) and bytes that are not
// well-formed UTF-8 written as \xNN, so that no byte a client chose reaches a
// terminal raw, everything else as it is; at most `limit` bytes of that (an
// escape or a character is never split), followed by "...[N bytes cut]" when
// N bytes of `text` did not fit.
std::string outside_text(std::string_view text, std::size_t limit = kOutsideTextLimit);

}  // namespace tessaly::log

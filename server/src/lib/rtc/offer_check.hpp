#pragma once
// Which offers the stack may be given. It trusts its caller: a media section
// it has no engine for, or a value it never expects, ends the process instead
// of failing the call.

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::rtc_adapter {

// Nothing when the offer holds only data-channel sections the stack can
// apply, otherwise why not. Parses with the stack's own reader and makes no
// stack object beyond the parsed description.
std::optional<std::string> offer_refusal(std::string_view sdp);

}  // namespace tessaly::rtc_adapter

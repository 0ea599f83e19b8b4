#pragma once
// The WebRTC stack's own log records, carried into our log output.

#include "log/log.hpp"

namespace tessaly::rtc_adapter::native {

// The target of the stack's records.
inline constexpr log::Target stack_log{"webrtc"};

// Installs the bridge once per process and silences the stack's own output.
// The stack formats only records at levels that our filter lets through at
// the time of the first call.
void install_log_bridge();

}  // namespace tessaly::rtc_adapter::native

#pragma once
// The engine on top of the native WebRTC stack, whose code lives in native/.

#include "rtc/engine.hpp"

#include <cstddef>
#include <memory>

namespace tessaly::rtc_adapter {

// The stack's threads: one network thread (which is also the signaling thread)
// and one worker per set, this many sets for each CPU the process may use.
inline constexpr std::size_t kThreadSetsPerCpu = 2;

// Waits for none of the stack's threads: they make their part of the engine
// before any connection. Threads that cannot be started throw.
std::shared_ptr<RtcApi> make_native_engine(EngineOptions options);

}  // namespace tessaly::rtc_adapter

#pragma once
// The engine on top of the native WebRTC stack, whose code lives in native/.

#include "rtc/engine.hpp"

#include <memory>

namespace tessaly::rtc_adapter {

// Waits for none of the stack's threads: they make their part of the engine
// before any connection. Threads that cannot be started throw.
std::shared_ptr<RtcApi> make_native_engine(EngineOptions options);

}  // namespace tessaly::rtc_adapter

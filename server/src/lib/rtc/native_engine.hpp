#pragma once
// The engine on top of the native WebRTC stack, whose code lives in native/.

#include "rtc/engine.hpp"

#include <memory>

namespace tessaly::rtc_adapter {

// Its failure is a broken invariant of the stack and throws.
std::shared_ptr<Engine> make_native_engine(EngineOptions options);

}  // namespace tessaly::rtc_adapter

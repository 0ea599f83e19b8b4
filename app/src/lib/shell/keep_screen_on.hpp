#pragma once
// The keep-awake plugin: keeps the screen from blanking while enabled.

#include "app/src/lib/shell/invoke_router.hpp"

namespace tessaly::desktop::shell {

inline constexpr const char* kKeepScreenOnPlugin = "keep-screen-on";

// Offers `keep_screen_on` with the boolean argument `enable`.
CommandHandler keep_screen_on_plugin();

}  // namespace tessaly::desktop::shell

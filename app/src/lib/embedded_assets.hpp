#pragma once
// The files built into the program (their source is generated at build time).

#include "app/src/lib/shell/context.hpp"

#include <string_view>

namespace tessaly::desktop {

// index.html, main.js and app-icon.svg of the controller page.
shell::EmbeddedFrontend embedded_controller_files();

std::string_view embedded_bridge_script();

// 512 x 512, from the application icons.
shell::WindowIcon embedded_window_icon();

}  // namespace tessaly::desktop

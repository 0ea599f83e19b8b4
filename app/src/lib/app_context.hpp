#pragma once
// The application context: names, the one window, the embedded controller
// page, the window icon and what the window may call.

#include "app/src/lib/shell/context.hpp"

#include <exception>
#include <optional>

namespace tessaly::desktop {

inline constexpr const char* kIdentifier = "com.tessaly.server";
inline constexpr const char* kMainWindow = "main";

shell::AppContext build_app_context(shell::EmbeddedFrontend frontend);

// What the context thread is given and what it hands back.
struct ContextThreadSlot {
  shell::EmbeddedFrontend frontend;
  std::optional<shell::AppContext> context;
  std::exception_ptr failure;  // set instead of `context` when building threw
};

// The context thread's body (a pthread start routine over a ContextThreadSlot).
void* context_thread_main(void* slot);

}  // namespace tessaly::desktop

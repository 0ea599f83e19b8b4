#pragma once
// Serves the embedded frontend to the webview under its own URI scheme.

#include "app/src/lib/shell/context.hpp"

#include <webkit2/webkit2.h>

namespace tessaly::desktop::shell {

inline constexpr const char* kFrontendScheme = "tessaly";
// The address of a frontend page, given its path ("index.html").
std::string frontend_url(const std::string& page);

// The files must outlive the web context.
void register_frontend_scheme(WebKitWebContext* context, const EmbeddedFiles& files);

}  // namespace tessaly::desktop::shell

/*
 * Serves the embedded frontend through a custom WebKit URI scheme. Each request's path is looked
 * up in the embedded file map, and its brotli stream is decompressed. The plain bytes are returned
 * with a content type chosen by extension, or the request fails with a not-found error.
 */
#include "app/src/lib/shell/frontend_scheme.hpp"

#include "app/src/lib/shell/brotli.hpp"

#include <fmt/format.h>

#include <map>
#include <string>

namespace tessaly::desktop::shell {
namespace {

std::string mime_type(const std::string& path) {
  static const std::map<std::string, std::string> by_extension = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".svg", "image/svg+xml"},
      {".css", "text/css"},   {".png", "image/png"},      {".json", "application/json"}};
  const auto dot = path.rfind('.');
  // The extension is taken from the last dot and matched by exact case, so "/app.JS" or a path
  // without a dot gets application/octet-stream.
  const auto it = dot == std::string::npos ? by_extension.end() : by_extension.find(path.substr(dot));
  return it == by_extension.end() ? "application/octet-stream" : it->second;
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& files = *static_cast<const EmbeddedFiles*>(user_data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // An empty path or the root serves the index page.
  if (path.empty() || path == "/") path = "/index.html";

  const auto file = files.find(path);
  // A missing file and a corrupt stream both end as a not-found error that carries the reason.
  auto body = file == files.end() ? Result<std::string>(unexpected(std::string("no such file")))
                                  : brotli_decompress(file->second);
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path.c_str(), body.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the body, so the local string may go away when serve returns.
  auto* bytes = g_bytes_new(body->data(), body->size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_content_type(response, mime_type(path).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only the local references are dropped here; the response keeps the stream, and the stream
  // keeps the bytes.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

std::string frontend_url(const std::string& page) { return fmt::format("{}://localhost/{}", kFrontendScheme, page); }

void register_frontend_scheme(WebKitWebContext* context, const EmbeddedFiles& files) {
  // The map's address is passed as user data with no destroy function, so the map must outlive the
  // context.
  webkit_web_context_register_uri_scheme(context, kFrontendScheme, serve, const_cast<EmbeddedFiles*>(&files), nullptr);
  // Secure, so that the page gets the clipboard and wake-lock interfaces.
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kFrontendScheme);
  // This also lets the scheme take part in CORS requests.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kFrontendScheme);
}

}  // namespace tessaly::desktop::shell

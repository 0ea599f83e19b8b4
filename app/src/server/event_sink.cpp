/*
 * Packs the message into an ordered JSON object, message before level, and emits it as server-log
 * to every window.
 */
#include "app/src/server/event_sink.hpp"

#include <nlohmann/json.hpp>

namespace tessaly::host_server {

void warn_windows(EventSink& events, std::string_view message) {
  events.emit_to_all("server-log", nlohmann::ordered_json{{"message", message}, {"level", "warning"}}.dump());
}

}  // namespace tessaly::host_server

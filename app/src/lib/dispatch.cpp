/*
 * Routes window calls by name: the five server commands are spawned as detached coroutines on the
 * app's executor and answer their call when they finish, while get_button_config and open_url
 * answer before returning. Any other name gives false and stays unanswered, so the caller can try
 * another handler.
 */
#include "app/src/lib/dispatch.hpp"

#include "app/src/lib/server_control.hpp"
#include "runtime/task.hpp"

#include <map>

namespace tessaly::desktop {
namespace {

using ServerCommand = boost::asio::awaitable<void> (*)(std::shared_ptr<shell::AppHandle>, shell::CommandCall);

// std::less<> allows lookup by call.name without building a key of the map's own type.
const std::map<std::string, ServerCommand, std::less<>> kServerCommands = {
    {"start_server", start_server_command},           {"stop_server", stop_server_command},
    {"get_server_status", get_server_status_command}, {"get_network_info", get_network_info_command},
    {"get_start_failure", get_start_failure_command},
};

}  // namespace

ButtonConfig button_config() { return {"Donate", TESSALY_DONATE_URL, "Need Help?", TESSALY_UPDATES_URL}; }

nlohmann::ordered_json to_json(const ButtonConfig& config) {
  return {{"donate_label", config.donate_label},
          {"donate_url", config.donate_url},
          {"updates_label", config.updates_label},
          {"updates_url", config.updates_url}};
}

void open_url(const shell::AppHandle& app, const shell::CommandCall& call) {
  const auto url = shell::string_argument(call, "url");
  // When the url argument cannot be read, the call is rejected with that error and nothing is
  // opened.
  if (!url) {
    call.responder.reject(url.error());
    return;
  }
  app.open_in_browser(*url);
  call.responder.resolve(nullptr);
}

bool dispatch_command(const std::shared_ptr<shell::AppHandle>& app, const shell::CommandCall& call) {
  if (const auto command = kServerCommands.find(call.name); command != kServerCommands.end()) {
    // The call is taken by value into the coroutine, so it lives on after this function returns.
    runtime::spawn_detached(app->executor(), command->second(app, call));
    return true;
  }
  if (call.name == "get_button_config") {
    call.responder.resolve(to_json(button_config()));
    return true;
  }
  if (call.name == "open_url") {
    open_url(*app, call);
    return true;
  }
  return false;
}

}  // namespace tessaly::desktop

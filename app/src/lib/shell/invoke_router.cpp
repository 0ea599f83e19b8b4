/*
 * Routes a call by its name. Plain names go to the application's handler, open to every window.
 * Names of the form "plugin:NAME|COMMAND" are first checked against the calling window's
 * permission set, then handed to plugin NAME with the name cut down to COMMAND.
 */
#include "app/src/lib/shell/invoke_router.hpp"

#include <string_view>

namespace tessaly::desktop::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

void InvokeRouter::route(CommandCall call) const {
  // The responder is copied before the call is changed, so a rejection still settles the same
  // shared answer.
  const auto responder = call.responder;
  const std::string full_name = call.name;
  if (!full_name.starts_with(kPluginPrefix)) {
    if (!app_commands || !app_commands(app, call)) responder.reject(command_not_found(full_name));
    return;
  }
  const auto allowed = permissions.find(call.window);
  if (allowed == permissions.end() || !allowed->second.contains(full_name)) {
    responder.reject(command_not_allowed(full_name, call.window));
    return;
  }
  // For "plugin:keep-screen-on|keep_screen_on", the bar is at 21, the plugin is "keep-screen-on"
  // and the command is "keep_screen_on"; a name with no bar finds no plugin.
  const auto bar = full_name.find('|', kPluginPrefix.size());
  const auto plugin = bar == std::string::npos
                          ? plugins.end()
                          : plugins.find(full_name.substr(kPluginPrefix.size(), bar - kPluginPrefix.size()));
  if (plugin == plugins.end()) {
    responder.reject(command_not_found(full_name));
    return;
  }
  call.name = full_name.substr(bar + 1);
  // The rejection quotes the full name, not the shortened one the plugin saw.
  if (!plugin->second(app, call)) responder.reject(command_not_found(full_name));
}

}  // namespace tessaly::desktop::shell

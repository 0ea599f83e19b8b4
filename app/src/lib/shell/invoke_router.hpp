#pragma once
// Routes a page's call to a plugin or to the application's command handler,
// after checking the calling window's permissions for shell commands.

#include "app/src/lib/shell/app_handle.hpp"
#include "app/src/lib/shell/command.hpp"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace tessaly::desktop::shell {

// Answers the call itself and returns true, or returns false without answering.
using CommandHandler = std::function<bool(const std::shared_ptr<AppHandle>& app, const CommandCall& call)>;

// The shell commands each window may call, as "plugin:NAME|COMMAND".
using Permissions = std::map<std::string, std::set<std::string>>;

struct InvokeRouter {
  std::shared_ptr<AppHandle> app;
  Permissions permissions;
  std::map<std::string, CommandHandler> plugins;  // by runtime name
  CommandHandler app_commands;                    // open to every window

  // Answers every call exactly once, with the shell's own rejection when
  // nothing handles it.
  void route(CommandCall call) const;
};

}  // namespace tessaly::desktop::shell

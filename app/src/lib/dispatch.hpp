#pragma once
// The application's window commands: four on the server record, run as tasks,
// and the two link commands, answered at once.

#include "app/src/lib/shell/app_handle.hpp"
#include "app/src/lib/shell/command.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tessaly::desktop {

struct ButtonConfig {
  std::string donate_label;
  std::string donate_url;
  std::string updates_label;
  std::string updates_url;
};

// The link buttons' texts and targets; the targets are settings of the build.
ButtonConfig button_config();

// Compact JSON with the four keys in declaration order.
nlohmann::ordered_json to_json(const ButtonConfig& config);

// Opens the address in the system browser; answers null whatever the browser does.
void open_url(const shell::AppHandle& app, const shell::CommandCall& call);

// Handles the six command names (exact match) and answers each call exactly
// once; false for any other name, which it leaves unanswered.
bool dispatch_command(const std::shared_ptr<shell::AppHandle>& app, const shell::CommandCall& call);

}  // namespace tessaly::desktop

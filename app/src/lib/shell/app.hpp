#pragma once
// The webview shell: a builder that collects plugins, the managed state, the
// setup hook and the command handler, and the application it builds from
// them and the application context.

#include "app/src/lib/shell/app_handle.hpp"
#include "app/src/lib/shell/context.hpp"
#include "app/src/lib/shell/invoke_router.hpp"
#include "base/result.hpp"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tessaly::desktop::shell {

// Runs on the main thread once the main loop is ready and the windows are open.
using SetupHook = std::function<Result<void>(const std::shared_ptr<AppHandle>& app)>;

// The exit status of a start that failed, in the setup hook or before the main loop.
inline constexpr int kFailedStartStatus = 101;

class App;

class Builder {
 public:
  // The plugin's commands are called as "plugin:NAME|COMMAND".
  Builder& plugin(std::string runtime_name, CommandHandler handler);
  // The one managed state; commands reach it through AppHandle::state<T>().
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    state_ = std::move(state);
    return *this;
  }
  Builder& setup(SetupHook hook);
  // Receives every call not addressed to a plugin.
  Builder& invoke_handler(CommandHandler handler);

  // Starts the async runtime and connects to the display.
  Result<std::unique_ptr<App>> build(AppContext context);

 private:
  std::map<std::string, CommandHandler> plugins_;
  std::any state_;
  SetupHook setup_;
  CommandHandler invoke_handler_;
};

class App {
 public:
  struct Parts;
  explicit App(std::unique_ptr<Parts> parts);
  ~App();

  // Runs the GTK main loop on the calling thread until the last window has
  // closed; returns the exit status.
  int run();

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace tessaly::desktop::shell

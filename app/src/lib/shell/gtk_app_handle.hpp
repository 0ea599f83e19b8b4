#pragma once
// The application handle of the running GTK application.

#include "app/src/lib/shell/app_handle.hpp"
#include "app/src/lib/shell/webview_window.hpp"
#include "runtime/executor.hpp"

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tessaly::desktop::shell {

// The open windows; read and changed on the main thread only.
struct WindowList {
  std::vector<std::shared_ptr<WebviewWindow>> windows;
  std::shared_ptr<WebviewWindow> find(const std::string& label) const;
};

class GtkAppHandle final : public AppHandle {
 public:
  GtkAppHandle(std::string identifier, runtime::Executor executor, std::shared_ptr<WindowList> windows, std::any state);

  Result<std::filesystem::path> app_data_dir() const override;
  boost::asio::any_io_executor executor() const override;
  bool open_in_browser(const std::string& url) const override;
  bool emit_to_all(std::string_view event, std::string_view json_payload) override;

  // After the main loop has ended, events have nowhere to go.
  void close() { open_ = false; }

 protected:
  const std::any& managed_state() const override { return state_; }

 private:
  std::string identifier_;
  runtime::Executor executor_;
  std::shared_ptr<WindowList> windows_;
  std::any state_;
  std::atomic<bool> open_{true};
};

}  // namespace tessaly::desktop::shell

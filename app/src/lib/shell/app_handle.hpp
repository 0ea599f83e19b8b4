#pragma once
// What commands and tasks get of the running application: its data
// directory, its windows (for events), the shared async runtime, the managed
// state and the system browser.

#include "app/src/server/event_sink.hpp"
#include "base/result.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <any>
#include <filesystem>
#include <memory>
#include <string>

namespace tessaly::desktop::shell {

class AppHandle : public host_server::EventSink, public std::enable_shared_from_this<AppHandle> {
 public:
  // The user data directory joined with the application identifier; it may
  // not exist yet.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // The multi-threaded runtime on which commands and the server run.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Hands the address to the desktop's default browser; false when none started.
  virtual bool open_in_browser(const std::string& url) const = 0;

  // The one state put under management at start-up.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::any_cast<std::shared_ptr<T>>(managed_state());
  }

 protected:
  virtual const std::any& managed_state() const = 0;
};

}  // namespace tessaly::desktop::shell

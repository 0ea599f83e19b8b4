#pragma once

#include <string_view>

namespace tessaly::server {

// What a server run needs of the running application; the desktop shell and
// the test harness each provide one.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the event with its JSON payload to every window; false when it
  // could not be sent.
  virtual bool emit_to_all(std::string_view event, std::string_view json_payload) = 0;
};

}  // namespace tessaly::server

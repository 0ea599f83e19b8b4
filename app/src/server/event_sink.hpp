#pragma once

#include <string_view>

namespace tessaly::host_server {

// Where a server run sends the events its windows show (a port it could not
// bind); the desktop shell's windows and the test harness's output are two.
class EventSink {
 public:
  virtual ~EventSink() = default;

  // Sends the event with its JSON payload to every window; false when it
  // could not be sent.
  virtual bool emit_to_all(std::string_view event, std::string_view json_payload) = 0;
};

}  // namespace tessaly::host_server

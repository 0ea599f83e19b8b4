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

// Shows the message in every window's log as a warning (the `server-log`
// event); a failure to send it is ignored.
void warn_windows(EventSink& events, std::string_view message);

}  // namespace tessaly::host_server

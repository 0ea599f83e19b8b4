#pragma once

#include <functional>

namespace tessaly::desktop::shell {

// Queues the function on the GTK main loop; calls queued from one thread run
// in the order queued.
void run_on_main_thread(std::function<void()> function);

}  // namespace tessaly::desktop::shell

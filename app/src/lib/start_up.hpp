#pragma once
// The desktop application's start-up sequence.

namespace tessaly::desktop {

// The process entry; hands over to run.
[[noreturn]] void program_entry();

// Sets up logging, assembles and builds the application, and gives the main
// thread to the GUI main loop. The process ends there, or with status 101 on
// a fatal start-up error.
[[noreturn]] void run();

}  // namespace tessaly::desktop

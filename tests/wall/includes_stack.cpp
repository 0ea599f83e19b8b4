// Must not compile outside the adapter's implementation: see tests/CMakeLists.txt.
#include "rtc/engine.hpp"

#include <api/peer_connection_interface.h>

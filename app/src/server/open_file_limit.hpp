#pragma once

namespace tessaly::host_server {

// Lifts the soft limit on open descriptors to the hard one. Every test
// connection holds a few sockets, so a full room needs more than the 1,024
// a desktop session usually starts with.
void raise_open_file_limit();

}  // namespace tessaly::host_server

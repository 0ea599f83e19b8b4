#include "app/src/server/open_file_limit.hpp"

#include <sys/resource.h>

namespace tessaly::host_server {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Best effort: a refusal leaves the server with the limit it was given.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tessaly::host_server

// The config.json reader on arbitrary files: it answers every text with a
// port or a reason, and a port it accepts survives the form the application
// writes back.

#include "fuzz_check.hpp"

#include "app/src/lib/app_config.hpp"

#include <fmt/format.h>

namespace {

using namespace tessaly;
using fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = desktop::parse_app_config(fuzz::as_text(data, size));
  if (!config) {
    require(!config.error().empty(), "a refusal says why");
    return 0;
  }
  if (!config->last_port) return 0;
  const auto saved = desktop::parse_app_config(fmt::format("{{\"last_port\":{}}}", *config->last_port));
  require(saved && saved->last_port == config->last_port, "a saved port reads back");
  return 0;
}

#pragma once
// Offers as browsers and aiortc sent them, kept in tests/support/offers/.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaly::testing {

inline std::string real_offer(std::string_view name) {
  const auto path = std::string(TESSALY_SOURCE_DIR) + "/tests/support/offers/" + std::string(name) + ".sdp";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing offer fixture " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tessaly::testing

#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace tessaly::desktop::shell {

// Decodes one complete brotli stream.
Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace tessaly::desktop::shell

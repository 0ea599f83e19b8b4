#pragma once

#include <string>

namespace tessaly {

// A random version-4 UUID in hyphenated lower-case text, 36 characters.
std::string random_uuid();

}  // namespace tessaly

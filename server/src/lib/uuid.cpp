/*
 * Formats a random libuuid id as 36 lowercase characters.
 */
#include "uuid.hpp"

#include <uuid/uuid.h>

namespace tessaly {

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace tessaly

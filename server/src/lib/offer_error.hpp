#pragma once
// A refused offer, as the HTTP reply that says so.

#include <string>

namespace tessaly {

struct OfferError {
  unsigned status;
  std::string text;  // the reply body
};

}  // namespace tessaly

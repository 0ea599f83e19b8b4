#pragma once

#include <tl/expected.hpp>

#include <string>

namespace tessaly {

// A fallible outcome whose error is the plain text shown to whoever asked.
template <class T>
using Result = tl::expected<T, std::string>;

using tl::unexpected;

}  // namespace tessaly

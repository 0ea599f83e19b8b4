#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace tessaly::runtime {

using Executor = boost::asio::any_io_executor;

// True for a strand over the runtime, whatever it is a strand of.
bool is_strand(const Executor& executor);

// The executor beneath any strands, so that a task spawned from inside
// another one does not end up serialised behind its parent.
Executor without_strand(Executor executor);

}  // namespace tessaly::runtime

/*
 * Recognises Asio strands hidden inside a type-erased executor and strips them off. Two strand
 * shapes are checked: a strand over the erased executor itself, and a strand directly over the
 * io_context's executor.
 */
#include "runtime/executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tessaly::runtime {

bool is_strand(const Executor& executor) {
  return executor.target<boost::asio::strand<Executor>>() ||
         executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
}

Executor without_strand(Executor executor) {
  // Strands over an erased executor can nest, so they are unwrapped in a loop. After that, at most
  // one io_context strand is left to strip.
  while (const auto* strand = executor.target<boost::asio::strand<Executor>>()) {
    executor = strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    executor = strand->get_inner_executor();
  }
  return executor;
}

}  // namespace tessaly::runtime

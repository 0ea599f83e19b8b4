/*
 * Runs one io_context on a fixed number of threads. The work guard keeps run() from returning
 * while the context is idle, so the threads end only after stop(); the destructor calls stop() and
 * then joins them.
 */
#include "runtime/runtime.hpp"

namespace tessaly::runtime {

Runtime::Runtime(std::size_t thread_count)
    : context_(static_cast<int>(thread_count)), work_(boost::asio::make_work_guard(context_)) {
  threads_.reserve(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& thread : threads_) thread.join();
}

Executor Runtime::executor() { return context_.get_executor(); }

void Runtime::stop() { context_.stop(); }

}  // namespace tessaly::runtime

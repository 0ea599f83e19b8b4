#pragma once
// The program's one async runtime: a multi-threaded io_context that every
// task, socket and timer shares.
//
// Thread rules for all of runtime/: coroutines run on strands over this
// context, a task's or a connection's, and a strand's waits, timers and the
// cancellations that reach them all stay on that strand. What another thread
// (one of the stack's, or any other) may touch is only what says "any
// thread": it takes a lock and posts to the waiter's strand, never resumes
// a coroutine itself.

#include "runtime/executor.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <thread>
#include <vector>

namespace tessaly::runtime {

class Runtime {
 public:
  explicit Runtime(std::size_t thread_count);
  // Stops and joins; must not run on one of the runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();

  // Makes every thread leave as soon as it can; work still queued is dropped.
  void stop();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tessaly::runtime

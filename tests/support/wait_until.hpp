#pragma once
// Polls a condition that other threads make true on their own time, which a
// loaded machine stretches: the bound is time, not a number of tries.

#include <chrono>
#include <thread>

namespace tessaly::testing {

// Whether the condition held within the bound.
template <class Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tessaly::testing

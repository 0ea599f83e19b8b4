#pragma once
// A user handler that the stack's threads call and our side replaces or
// clears: clearing waits for a call in progress, so nothing runs afterwards.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tessaly::rtc_adapter::native {

template <class... Args>
class CallbackSlot {
 public:
  using Handler = std::function<void(Args...)>;

  void set(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
  }

  void clear() { set(nullptr); }

  // A handler may replace or clear its own slot while it runs.
  void invoke(Args... args) {
    std::lock_guard lock(mutex_);
    if (auto handler = handler_) (*handler)(std::forward<Args>(args)...);
  }

 private:
  // Recursive: a handler may touch its own slot.
  std::recursive_mutex mutex_;
  std::shared_ptr<const Handler> handler_;
};

// A handler that runs at most once, when the event happens or, when it has
// already happened, as soon as the handler is set.
class OnceSlot {
 public:
  void set(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (happened_) {
      if (handler) handler();
      return;
    }
    handler_ = std::move(handler);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }

  void happen() {
    std::lock_guard lock(mutex_);
    happened_ = true;
    if (auto handler = std::exchange(handler_, nullptr)) handler();
  }

 private:
  std::recursive_mutex mutex_;
  bool happened_ = false;
  std::function<void()> handler_;
};

}  // namespace tessaly::rtc_adapter::native

#pragma once
// A value behind its own mutual-exclusion lock that becomes poisoned, for the rest of the
// process, when a holder fails while holding it.
//
// A holder "fails" when an exception leaves the locked section (the guard is destroyed during
// unwinding) or when it calls `Guard::poison()` on a failure path of its own. Every later
// `lock()` then answers the fixed text below and the value is not touched again.
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "norvane/core/result.hpp"

namespace norvane::core {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_), poison_(o.poison_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& value() { return owner_->value_; }
    const T& value() const { return owner_->value_; }
    T& operator*() { return value(); }
    T* operator->() { return &owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

    // Marks the lock poisoned when this guard is released.
    void poison() { poison_ = true; }
    // Releases the lock before the end of the scope.
    void unlock() { release(); }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    void release() {
      if (!owner_) return;
      if (poison_ || std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }
    Guarded* owner_;
    int exceptions_;
    bool poison_ = false;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock (waiting for it), or answers kPoisonedLockText without holding it.
  Result<Guard, std::string> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return err(std::string(kPoisonedLockText));
    }
    return Guard(this);
  }

  // A copy of the value, taken under the lock.
  Result<T, std::string> read() {
    auto g = lock();
    if (!g.ok()) return err(std::move(g).error());
    return T(g.value().value());
  }

  // Runs `fn(T&)` under the lock and answers its result (Unit for a void function).
  template <typename F>
  auto with(F&& fn) {
    using R = std::invoke_result_t<F, T&>;
    using Out = std::conditional_t<std::is_void_v<R>, Unit, R>;
    auto g = lock();
    if (!g.ok()) return Result<Out, std::string>(err(std::move(g).error()));
    if constexpr (std::is_void_v<R>) {
      fn(g.value().value());
      return Result<Out, std::string>(Unit{});
    } else {
      return Result<Out, std::string>(fn(g.value().value()));
    }
  }

  bool poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }
  // Poisons the lock as a failed holder would (waits for the current holder first).
  void poison() {
    std::lock_guard<std::mutex> l(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};
};

}  // namespace norvane::core

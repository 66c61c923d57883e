/*
 * Result<T, E> holds either a value (variant index 0) or an error (index 1), and it is how
 * functions report failure across module boundaries instead of throwing. Callers test ok() before
 * reading value() or error(); those accessors only assert the side, so reading the wrong one is
 * undefined in release builds. A plain value converts into a Result implicitly, while an error
 * must first be wrapped by err(), so a return statement picks its side by type. NV_TRY and
 * NV_TRY_VOID pass an error on to the enclosing function, whose own Result must accept an Err of
 * that error type.
 */
#pragma once
// A small value-or-error type used across every module boundary. Errors are values: nothing
// is thrown across a boundary.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvane {

template <typename E>
struct Err {
  E error;
};
template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}        // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  // Takes anything T can be built from, but not a Result or a T itself, which the copy, move and T
  // constructors already handle; without the exclusion this template would be the better match for
  // a non-const Result lvalue and would hijack copying.
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT
  // The error type may differ from E as long as E can be built from it, so an Err<const char*> can
  // fill a Result whose error is a string.
  template <typename F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
using Status = Result<Unit, E>;

}  // namespace norvane

// Propagate an error: `NV_TRY(auto x, expr);` or `NV_TRY_VOID(expr);`
#define NV_CONCAT_INNER(a, b) a##b
#define NV_CONCAT(a, b) NV_CONCAT_INNER(a, b)
// The temporary is named after the line so that several NV_TRY in one function do not clash (two
// on one line would). It is not wrapped in a block because `decl` must stay visible after the
// macro.
#define NV_TRY(decl, expr)                                                                                        \
  auto NV_CONCAT(nv_try_, __LINE__) = (expr);                                                                     \
  if (!NV_CONCAT(nv_try_, __LINE__).ok()) return ::norvane::err(std::move(NV_CONCAT(nv_try_, __LINE__)).error()); \
  decl = std::move(NV_CONCAT(nv_try_, __LINE__)).value()
#define NV_TRY_VOID(expr)                                                   \
  do {                                                                      \
    auto nv_try_v = (expr);                                                 \
    if (!nv_try_v.ok()) return ::norvane::err(std::move(nv_try_v).error()); \
  } while (0)

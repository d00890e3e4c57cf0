// A minimal value-or-error type (std::expected is C++23; we build as C++20).
#pragma once

#include <utility>
#include <variant>

namespace tallix {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Unexpected<E> u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  // Takes part only when E does not convert to T, as with a scoped enum and double. Otherwise a
  // bare E would be taken as a value through T, and an error has to come wrapped in Unexpected.
  Expected(E e) requires(!std::is_convertible_v<E, T>) : v_(std::in_place_index<1>, e) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Checked access: std::get throws std::bad_variant_access when an error is held, and so do the *
  // and -> operators, which go through here.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E error() const { return std::get<1>(v_); }

 private:
  // Index 0 is the value and 1 the error; selecting by index keeps them apart even when T and E
  // are the same type.
  std::variant<T, E> v_;
};

}  // namespace tallix

// Marker values for arguments: `NotSet` (the caller gave nothing, as opposed
// to an explicit "none") and `Automatic` (choose the value automatically).
//
// Both test as false, equal only themselves, and differ from null, from
// false and from each other. `Maybe<T>` is an argument that may be not given,
// explicitly none, or a value; functions use it where "not given" falls back
// to an object's own default while "none" switches a feature off.
//
// Pure values; usable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

struct NotSetT {
  constexpr explicit operator bool() const noexcept { return false; }
  static constexpr std::string_view name() noexcept { return "NotSet"; }
  friend constexpr bool operator==(NotSetT, NotSetT) noexcept { return true; }
  friend constexpr bool operator==(NotSetT, std::nullptr_t) noexcept { return false; }
  friend constexpr bool operator==(NotSetT, std::nullopt_t) noexcept { return false; }
  friend constexpr bool operator==(NotSetT, bool) noexcept { return false; }
};

struct AutomaticT {
  constexpr explicit operator bool() const noexcept { return false; }
  static constexpr std::string_view name() noexcept { return "Automatic"; }
  friend constexpr bool operator==(AutomaticT, AutomaticT) noexcept { return true; }
  friend constexpr bool operator==(AutomaticT, std::nullptr_t) noexcept { return false; }
  friend constexpr bool operator==(AutomaticT, std::nullopt_t) noexcept { return false; }
  friend constexpr bool operator==(AutomaticT, bool) noexcept { return false; }
  friend constexpr bool operator==(AutomaticT, NotSetT) noexcept { return false; }
};

inline constexpr NotSetT NotSet{};
inline constexpr AutomaticT Automatic{};

std::ostream& operator<<(std::ostream& out, NotSetT);
std::ostream& operator<<(std::ostream& out, AutomaticT);

// An argument that is not given (`NotSet`), explicitly none (`std::nullopt`),
// or a value.
template <typename T>
class Maybe {
 public:
  // Implicit conversions throughout, so that `NotSet`, `std::nullopt` and a
  // plain value can be passed where a `Maybe` is expected.
  constexpr Maybe() noexcept = default;
  constexpr Maybe(NotSetT) noexcept {}
  constexpr Maybe(std::nullopt_t) noexcept : set_(true) {}
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, NotSetT> &&
                                        !std::is_same_v<std::decay_t<U>, std::nullopt_t> &&
                                        !std::is_same_v<std::decay_t<U>, Maybe>>>
  constexpr Maybe(U&& value) : set_(true), value_(std::forward<U>(value)) {}
  constexpr Maybe(std::optional<T> value) : set_(true), value_(std::move(value)) {}

  // Given at all (a value or an explicit none).
  constexpr bool is_set() const noexcept { return set_; }
  constexpr bool has_value() const noexcept { return value_.has_value(); }
  constexpr const T& value() const {
    if (!value_) throw ValueError(set_ ? "value is None" : "value is NotSet");
    return *value_;
  }
  // The given value or none; `fallback` when not given.
  constexpr std::optional<T> value_or_default(std::optional<T> fallback) const {
    return set_ ? value_ : std::move(fallback);
  }

  friend constexpr bool operator==(const Maybe& m, NotSetT) noexcept { return !m.set_; }

 private:
  bool set_ = false;
  std::optional<T> value_;
};

}  // namespace quarnel_firmware_api

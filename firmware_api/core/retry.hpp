// Retrying a piece of work that may fail with listed error kinds, with the
// failures logged, and the error-kind predicates it takes.
//
// `retry_helper` is used by one thread at a time; the free functions are
// pure and callable from any thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {

// Decides whether an error may be retried.
using ErrorPredicate = std::function<bool(const std::exception_ptr&)>;

// True when the error is of one of the kinds (by `catch` matching, so a
// derived kind counts as its bases).
template <typename Kind, typename... More>
bool error_is_one_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Kind&) {
    return true;
  } catch (...) {
  }
  if constexpr (sizeof...(More) > 0) {
    return error_is_one_of<More...>(error);
  } else {
    return false;
  }
}

// The predicate for a list of error kinds.
template <typename... Kinds>
ErrorPredicate error_kinds() {
  return [](const std::exception_ptr& error) { return error_is_one_of<Kinds...>(error); };
}

// How `retry_helper::attempt` reports a failure that will be retried: with
// the hook when one is given, else on `logger` (or "quarnel_firmware_api.util")
// at error level with the trace, using `message`.
struct RetryReport {
  std::function<void(std::exception_ptr)> logging_hook = {};
  log::Logger logger = {};
  std::string message = "Attempt failed";
};

// Counts attempts of a piece of work that may be retried `retry_count` times
// after the first attempt:
//
//   retry_helper retry(3);
//   while (retry) retry.attempt(work, error_kinds<IOError>(), {.message = "Connection failed"});
//
// Each `attempt` runs the work once. A failure of a listed kind is logged and
// swallowed while retries remain, and raised after the last attempt; other
// failures are raised at once and not remembered.
class retry_helper {
 public:
  // A negative count counts as 0: the work always gets its first attempt.
  explicit retry_helper(int retry_count) : retry_count_(retry_count < 0 ? 0 : retry_count) {}

  // True while the work has not succeeded and attempts remain.
  explicit operator bool() const { return !success_ && attempts_ <= retry_count_; }
  bool success() const { return success_; }
  int attempts() const { return attempts_; }
  // The listed-kind error of the latest attempt; null after success.
  std::exception_ptr last_exception() const { return last_exception_; }

  void attempt(const std::function<void()>& work, const ErrorPredicate& retryable, const RetryReport& report = {});

 private:
  int retry_count_;
  int attempts_ = 0;
  bool success_ = false;
  std::exception_ptr last_exception_;
};

// Runs `work` until it succeeds, up to `retry_count` + 1 times, retrying the
// given error kinds; returns the work's result.
template <typename... Kinds, typename Work>
auto with_retries(int retry_count, Work&& work, const RetryReport& report = {}) -> std::invoke_result_t<Work&> {
  using R = std::invoke_result_t<Work&>;
  retry_helper retry(retry_count);
  auto retryable = error_kinds<Kinds...>();
  if constexpr (std::is_void_v<R>) {
    while (retry) retry.attempt(work, retryable, report);
  } else {
    std::optional<R> result;
    while (retry) retry.attempt([&] { result.emplace(work()); }, retryable, report);
    return std::move(*result);
  }
}

}  // namespace quarnel_firmware_api

/*
 * Runs one attempt of retried work and decides, per failure, whether to rethrow it or to log and
 * swallow it.
 */
#include "firmware_api/core/retry.hpp"

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

void retry_helper::attempt(const std::function<void()>& work, const ErrorPredicate& retryable,
                           const RetryReport& report) {
  last_exception_ = nullptr;
  ++attempts_;
  try {
    work();
    success_ = true;
  } catch (...) {
    auto error = std::current_exception();
    if (!retryable || !retryable(error)) throw;
    last_exception_ = error;
    // attempts_ is already counted, so with retry_count 1 the second failure rethrows (2 > 1) and
    // leaves last_exception_ set.
    if (!*this) throw;
    if (report.logging_hook) {
      report.logging_hook(error);
    } else {
      auto logger = report.logger ? report.logger : log::get("quarnel_firmware_api.util");
      log::log_error(logger, spdlog::level::err, report.message, error);
    }
  }
}

}  // namespace quarnel_firmware_api

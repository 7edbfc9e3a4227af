/*
 * Logs a progress callback that threw, at error level on its own logger with the error's text, so
 * `deliver` can swallow it without ending the job.
 */
#include "firmware_api/concurrency/progress_notifier.hpp"

#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api::detail {

void log_progress_callback_failure(std::exception_ptr error) {
  log::log_error(log::get("quarnel_firmware_api.device_gui.progress_future"), spdlog::level::err,
                 "Progress callback failed: " + error_text(error), error);
}

}  // namespace quarnel_firmware_api::detail

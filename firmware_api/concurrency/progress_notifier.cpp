#include "firmware_api/concurrency/progress_notifier.hpp"

#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {
namespace {

// A failing progress callback (for example a GUI manager closed meanwhile)
// must not end the job that notified.
void deliver(const ProgressCallback& callback, const std::any& update) {
  try {
    callback(update);
  } catch (...) {
    log::log_error(log::get("quarnel_firmware_api.device_gui.progress_future"), spdlog::level::err,
                   "Progress callback failed: " + error_text(std::current_exception()), std::current_exception());
  }
}

}  // namespace

void ProgressNotifier::notify_any(std::any update) {
  ProgressCallback callback;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (!callback_) {
      buffer_.push_back(std::move(update));
      return;
    }
    callback = callback_;
  }
  deliver(callback, update);
}

void ProgressNotifier::_set_progress_callback(ProgressCallback callback) {
  std::lock_guard lock(mutex_);
  if (finished_) {
    buffer_.clear();
    return;
  }
  callback_ = std::move(callback);
  for (const auto& update : buffer_) deliver(callback_, update);
  buffer_.clear();
}

void ProgressNotifier::_finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  buffer_.clear();
}

bool ProgressNotifier::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace quarnel_firmware_api

/*
 * Dispatches one progress update by which variant alternative it holds. Text, fractions and device
 * steps go to the tab's own handlers. Device failures and messages are logged and written into the
 * device's row of the table.
 */
#include "device_gui/ui/tab_progress.hpp"

#include <QLabel>
#include <QProgressBar>

#include <fmt/format.h>

#include <variant>

#include "device_gui/ui/utility_action.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;

// An update holding none of the five alternatives checked here is dropped. `rows` is used only for
// failures and messages.
void show_progress_update(const qfa::ProgressUpdate& update, qfa::device_gui::DeviceTable* rows,
                          const TabProgressHandlers& tab) {
  if (const auto* text = std::get_if<std::string>(&update)) {
    tab.text(*text);
  } else if (const auto* fraction = std::get_if<double>(&update)) {
    tab.fraction(*fraction);
  } else if (const auto* step = std::get_if<qfa::DeviceStep>(&update)) {
    tab.step(*step);
  } else if (const auto* failure = std::get_if<qfa::DeviceFailure>(&update)) {
    qfa::log::log_error(qfa::log::root(), spdlog::level::err,
                        fmt::format("[{}] {}", failure->device.address, qfa::exception_to_oneliner(failure->error)),
                        failure->error, qfa::log::is_debug());
    // The row gets the failure's own message followed by the error's text. The log line gets the
    // error as a one-liner, prefixed by the address.
    rows->add_message(failure->device, failure->message + " " + qfa::error_text(failure->error));
  } else if (const auto* message = std::get_if<qfa::DeviceMessage>(&update)) {
    qfa::log::root()->info("[{}] {}", message->device.address, message->message);
    rows->add_message(message->device, message->message);
  }
}

// With the title "Processing %1 (Device %2 / %3)", device "S1", i 2 and n 5, the title becomes
// "Processing S1 (Device 2 / 5)". Each `arg` fills the lowest remaining marker.
void show_device_step(QProgressBar* bar, QLabel* bar_title, const QString& title, const qfa::DeviceStep& step) {
  set_progress_fraction(bar, 0.0);
  bar_title->setText(title.arg(QString::fromStdString(step.device.name)).arg(step.i).arg(step.n));
}

}  // namespace device_gui::ui

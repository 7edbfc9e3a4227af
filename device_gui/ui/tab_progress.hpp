// How the Download, Utilities and Update tabs show the progress of their
// jobs: one update (`ProgressUpdate`) at a time, on the GUI thread. A
// device's message goes into its row of the device table (and the log), a
// device's failure into its row with the error's text (and the log, at error
// level with the trace in debug mode): the same on every tab. A status line,
// a fraction and the start of a device's work are shown the tab's own way,
// through its handlers.
//
// Threads: GUI thread only. Ownership: the handlers and the table belong to
// the tab.
#pragma once

#include <QString>

#include <functional>
#include <string>

#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/device_gui/ble_device_widgets.hpp"

class QLabel;
class QProgressBar;

namespace device_gui::ui {

struct TabProgressHandlers {
  std::function<void(const std::string& text)> text;
  std::function<void(double fraction)> fraction;
  std::function<void(const quarnel_firmware_api::DeviceStep& step)> step;
};

void show_progress_update(const quarnel_firmware_api::ProgressUpdate& update,
                          quarnel_firmware_api::device_gui::DeviceTable* rows, const TabProgressHandlers& tab);

// The usual start of a device's work: the bar back to 0 and its title
// `title` with "%1" the device's name, "%2" its number and "%3" the count
// ("Processing %1 (Device %2 / %3)").
void show_device_step(QProgressBar* bar, QLabel* bar_title, const QString& title,
                      const quarnel_firmware_api::DeviceStep& step);

}  // namespace device_gui::ui

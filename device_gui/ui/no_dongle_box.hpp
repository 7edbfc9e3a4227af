// The box velmora shows when it cannot start for want of a working dongle:
// the failure's line first ("BleDongleError: No BLE dongle found. Plug in a
// BLE dongle."), then the station's self-check lines (ops/doctor.hpp) so the
// user learns why, and what can be done without a dongle: open a recording
// file in the data viewer, or start with the simulated world.
//
// GUI thread only; needs the QApplication. Modal: returns once answered.
#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "device_gui/ops/doctor.hpp"

namespace device_gui::ui {

inline const QString OPEN_RECORDING_BUTTON = QStringLiteral("Open a recording file...");
inline const QString SIMULATE_BUTTON = QStringLiteral("Start with the simulated world");
inline const QString CLOSE_BUTTON = QStringLiteral("Close");

enum class NoDongleChoice { CLOSE, OPEN_RECORDING, SIMULATE };

struct NoDongleAnswer {
  NoDongleChoice choice = NoDongleChoice::CLOSE;
  // OPEN_RECORDING: the files chosen in the file dialog (empty: cancelled).
  QStringList files;
};

// The box's message: `failure_line`, a blank line, then one line per check.
std::string no_dongle_message(const std::string& failure_line, const std::vector<ops::CheckLine>& checks);

// Shows the box (title "Error"); Escape and closing it choose CLOSE. With
// OPEN_RECORDING it then asks for recording files (CSV) in a file dialog.
NoDongleAnswer ask_without_dongle(const std::string& failure_line, const std::vector<ops::CheckLine>& checks);

}  // namespace device_gui::ui

/*
 * Builds the text of the no-dongle box and runs it as a modal dialog, then turns the button
 * clicked into a `NoDongleAnswer`. The answer stays CLOSE unless one of the two action buttons was
 * clicked. Only the open-recording choice goes on to a second dialog, for recording files.
 */
#include "device_gui/ui/no_dongle_box.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace device_gui::ui {

std::string no_dongle_message(const std::string& failure_line, const std::vector<ops::CheckLine>& checks) {
  std::string message = failure_line;
  // The blank line is added only when there are checks, so with no checks the message is just the
  // failure line.
  if (!checks.empty()) message += "\n";
  for (const auto& check : checks) message += "\n" + ops::check_line_text(check);
  return message;
}

NoDongleAnswer ask_without_dongle(const std::string& failure_line, const std::vector<ops::CheckLine>& checks) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                  QString::fromStdString(no_dongle_message(failure_line, checks)));
  auto* open = box.addButton(OPEN_RECORDING_BUTTON, QMessageBox::ActionRole);
  auto* simulate = box.addButton(SIMULATE_BUTTON, QMessageBox::ActionRole);
  auto* close = box.addButton(CLOSE_BUTTON, QMessageBox::RejectRole);
  box.setDefaultButton(close);
  box.setEscapeButton(close);
  box.exec();

  NoDongleAnswer answer;
  // Escape and closing the box both trigger the Close button, so every click other than simulate
  // or open leaves the default CLOSE.
  if (box.clickedButton() == simulate) {
    answer.choice = NoDongleChoice::SIMULATE;
  } else if (box.clickedButton() == open) {
    answer.choice = NoDongleChoice::OPEN_RECORDING;
    // Cancelling the file dialog leaves `files` empty while the choice stays OPEN_RECORDING.
    answer.files = QFileDialog::getOpenFileNames(nullptr, QStringLiteral("Open recording files"), QString(),
                                                 QStringLiteral("Recordings (*.csv);;All files (*)"));
  }
  return answer;
}

}  // namespace device_gui::ui

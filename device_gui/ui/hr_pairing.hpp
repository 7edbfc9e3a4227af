// "Pair HRM": the pairing dialog and the utility action that replaces the
// paired heart-rate monitors of every selected sensor with the ids entered
// (ops/hr_pairing.hpp, ops/hr_monitors.hpp for the grammar).
//
// `HrPairingDialog` ("HRM pairing") is modal and resizable in width only;
// its entry stretches with the window. "OK" (or Return on the focused "OK")
// parses the entry; invalid input shows the error box "Some IDs are
// invalid." over the dialog, which stays open with the input. "Cancel" (or
// Return on the focused "Cancel"), Escape and closing give no result. An
// empty entry is a valid input: it clears the pairing lists.
//
// Threads: GUI thread only. Ownership: `HrPairing` is owned by the
// Utilities tab; a dialog lives for one `run()` on the stack of its caller.
#pragma once

#include <QDialog>

#include <optional>

#include "device_gui/ops/hr_monitors.hpp"
#include "device_gui/ui/utility_action.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace device_gui::ui {

inline constexpr const char* HR_PAIRING_HELP_TEXT =
    "Enter HRM ANT ID or BLE address/name.\n"
    "Examples ANT: '123', BLE: '12:34:56:78:AB:CD(Polar HRM)'\n"
    "Separate multiple entries by comma, leave empty to clear";

class HrPairingDialog : public QDialog {
  Q_OBJECT
 public:
  explicit HrPairingDialog(QWidget* parent);

  // Shows the dialog modally in a nested event loop; the pairing input, or
  // none when cancelled or closed.
  std::optional<ops::PairingInput> run();
  // Parses the entry (ValueError for invalid input).
  ops::PairingInput get_values() const;
  // The "OK" action.
  void ok_btn_action();

  QLabel* help_label() const { return label_; }
  QLineEdit* entry() const { return entry_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* label_;
  QLineEdit* entry_;
  QPushButton* ok_;
  QPushButton* cancel_;
  std::optional<ops::PairingInput> result_;
};

class HrPairing {
 public:
  explicit HrPairing(UtilityHost& host) : host_(host) {}
  // The "Pair HRM" button.
  void hr_pairing_cb();
  UtilityAction action() const;

 private:
  UtilityHost& host_;
};

}  // namespace device_gui::ui

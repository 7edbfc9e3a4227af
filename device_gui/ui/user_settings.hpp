// "Set subject info": the wearer dialog and the utility action that writes
// its values to every selected sensor (ops/user_settings.hpp).
//
// `UserSettingsDialog` ("Enter user information") is modal and not
// resizable: entries for "Id", "Age", "Weight (kg)" and "Height (cm)",
// read-only lists for "Gender" and "Position", then "Cancel" and "Save". It
// opens with the initial values (the defaults: empty id, "0", male, chest).
// "Save" (or Return on the focused "Save") reads the fields: the id as
// typed, the numbers as whole decimal numbers (blanks and a sign allowed),
// all checked by `ops::check_user_settings`; when an entry is wrong, an error
// box "Some entries are invalid." with one line per wrong field is shown
// over the dialog, which stays open with the input. "Cancel" (or
// Return on the focused "Cancel"), Escape and closing give no result.
//
// Threads: GUI thread only. Ownership: `UserSettings` is owned by the
// Utilities tab; a dialog lives for one `run()` on the stack of its caller.
#pragma once

#include <QDialog>

#include <optional>

#include "device_gui/ops/user_settings.hpp"
#include "device_gui/ui/utility_action.hpp"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace device_gui::ui {

class UserSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  // `initial`: a user settings map (none: the defaults).
  explicit UserSettingsDialog(QWidget* parent, const std::optional<quarnel_firmware_api::Json>& initial = std::nullopt);

  // Shows the dialog modally in a nested event loop; the user settings map,
  // or none when cancelled or closed.
  std::optional<quarnel_firmware_api::Json> run();
  // Fills the fields from `values`, skipping keys that are missing or null.
  void set_values(const quarnel_firmware_api::Json& values);
  // The map of the fields; none when an entry is wrong.
  std::optional<quarnel_firmware_api::Json> get_values() const;
  // The fields checked: the map or what is wrong with them.
  ops::UserSettingsCheck check_values() const;
  // The "Save" action.
  void save_btn_action();

  QLineEdit* id_entry() const { return id_; }
  QLineEdit* age_entry() const { return age_; }
  QLineEdit* weight_entry() const { return weight_; }
  QLineEdit* height_entry() const { return height_; }
  QComboBox* sex_list() const { return sex_; }
  QComboBox* position_list() const { return position_; }
  QPushButton* save_button() const { return save_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  QLineEdit* id_;
  QLineEdit* age_;
  QLineEdit* weight_;
  QLineEdit* height_;
  QComboBox* sex_;
  QComboBox* position_;
  QPushButton* cancel_;
  QPushButton* save_;
  std::optional<quarnel_firmware_api::Json> result_;
};

// Replaces the whole text of an entry (a number in decimal).
void entry_set_text(QLineEdit* entry, const quarnel_firmware_api::Json& value);

class UserSettings {
 public:
  explicit UserSettings(UtilityHost& host) : host_(host) {}
  // The "Set subject info" button.
  void user_settings_cb();
  UtilityAction action() const;

 private:
  UtilityHost& host_;
};

}  // namespace device_gui::ui

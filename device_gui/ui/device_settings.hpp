// "Advanced settings" and "Algorithm mode": the settings dialog in its two
// variants and the utility action that writes the choice to every selected
// sensor (ops/device_settings.hpp).
//
// `DeviceSettingsDialog` is modal and not resizable. Every field is a
// read-only list that starts without a selection: ADVANCED shows "Standby
// mode" and "Temperatures via ANT Moxy profile" (the Moxy modes in UI
// order), ALGO shows "Algorithm mode"; a list without a choice shows what
// that means ("(unchanged)", "(choose a mode)"). "OK" (or Return on the
// focused "OK"), enabled once a choice is made, takes the choices (lists left
// alone contribute nothing); "Cancel" (or
// Return on the focused "Cancel"), Escape and closing the window give no
// result. Return elsewhere does nothing. A run whose result is missing or
// empty ends with "Cancelled by user" before any device is contacted.
//
// Threads: GUI thread only. Ownership: `DeviceSettings` is owned by the
// Utilities tab; a dialog lives for one `run()` on the stack of its caller.
#pragma once

#include <QDialog>

#include <optional>
#include <string_view>
#include <vector>

#include "device_gui/ops/device_settings.hpp"
#include "device_gui/ui/utility_action.hpp"

class QComboBox;
class QBoxLayout;
class QGridLayout;
class QVBoxLayout;
class QPushButton;

namespace device_gui::ui {

// Width of the dialogs' lists (characters) and buttons (characters).
inline constexpr int SETTINGS_FIELD_CHARS = 24;
inline constexpr int DIALOG_BUTTON_CHARS = 8;

class DeviceSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  DeviceSettingsDialog(QWidget* parent, ops::UiMode mode);

  // Shows the dialog modally and waits in a nested event loop; the settings
  // map, or none when cancelled or closed.
  std::optional<quarnel_firmware_api::Json> run();
  // The settings map of the current selections.
  quarnel_firmware_api::Json get_values() const;
  // The "OK" action: keeps `get_values()` and ends the dialog.
  void save_btn_action();

  ops::UiMode mode() const { return mode_; }
  // The lists (null when the variant does not show them) and the buttons.
  QComboBox* standby_list() const { return standby_; }
  QComboBox* moxy_list() const { return moxy_; }
  QComboBox* algo_list() const { return algo_; }
  QPushButton* ok_button() const { return ok_; }
  QPushButton* cancel_button() const { return cancel_; }

 private:
  // "OK" only with at least one choice made.
  void update_ok();

  ops::UiMode mode_;
  QComboBox* standby_ = nullptr;
  QComboBox* moxy_ = nullptr;
  QComboBox* algo_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::optional<quarnel_firmware_api::Json> result_;
};

class DeviceSettings {
 public:
  explicit DeviceSettings(UtilityHost& host) : host_(host) {}
  // The "Advanced settings" (ADVANCED) and "Algorithm mode" (ALGO) buttons.
  void device_settings_cb(ops::UiMode mode);
  UtilityAction action(ops::UiMode mode) const;

 private:
  UtilityHost& host_;
};

// Shared by the settings dialogs: a read-only list of `texts`, `chars`
// characters wide, without a selection; a button `chars` characters wide
// that Return clicks only while it has the focus.
QComboBox* make_choice_list(QWidget* parent, const std::vector<std::string_view>& texts, int chars);
QPushButton* make_dialog_button(QWidget* parent, const QString& text, int chars);
// The settings dialogs' frame: modal for the whole application, not
// resizable, a grid of rows (a label and its field, `add_form_row`) that the
// dialog adds to `outer` once it is filled.
struct SettingsForm {
  QVBoxLayout* outer;
  QGridLayout* area;
};
SettingsForm make_settings_form(QDialog* dialog);
void add_form_row(QWidget* dialog, QGridLayout* area, int row, const char* label, QWidget* field);
// The settings dialogs' row of buttons under `outer`: one dialog button
// (`DIALOG_BUTTON_CHARS` wide) per text, in that order; with `keep_left` the
// row keeps to the left edge. The buttons, in the same order.
std::vector<QPushButton*> add_button_row(QWidget* dialog, QBoxLayout* outer, const std::vector<QString>& texts,
                                         bool keep_left = false);

}  // namespace device_gui::ui

// "Preferences": every setting of the settings file (ops/settings.hpp,
// ops/settings_file.hpp) in one dialog, opened from the window's File menu.
//
// Each row shows the value in force and where it comes from (command line,
// environment, file, default). "Save" checks every changed value with the
// same function and texts as `velmora-cli config set`; the first value that
// fails is named in the error line and nothing is written. Otherwise the
// changes are saved to the file through the same function the CLI uses, and
// are the values in force at once: server addresses, the upload switch and
// the time-outs are read whenever a run starts. Where the window keeps what
// it started with (the Download tab's folder, the version check at start)
// the status line names the settings that take effect at the next start,
// and it names a setting that an environment variable still overrides. An
// emptied field removes the key, so the built-in value applies again.
//
// The DMS token has a password field of its own: never filled with the
// stored token, it shows where the token in use comes from; a token typed
// there is stored in the keyring (else the private token file) on Save, and
// "Clear" removes the stored one.
//
// Threads: GUI thread only. Ownership: lives for one `exec()` on the stack
// of its caller.
#pragma once

#include <QDialog>

#include <map>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace device_gui::ui {

class PreferencesDialog : public QDialog {
  Q_OBJECT
 public:
  explicit PreferencesDialog(QWidget* parent = nullptr);

  // Checks and saves the changed values; true when saved (or nothing changed).
  bool save();

 private:
  // Shows the values in force and their origins again.
  void refresh();
  // Shows where the DMS token in use comes from; empties its field.
  void refresh_token();
  // Stores a token typed into its field (none typed: nothing to do); adds
  // where it went to `status`. False, with the reason shown, when refused.
  bool save_token(std::string& status);
  void clear_token();

  struct Field {
    QLineEdit* edit = nullptr;
    QCheckBox* check = nullptr;
    QLabel* origin = nullptr;
    std::string shown;  // the value shown by `refresh`, to see what changed
  };
  std::map<std::string, Field> fields_;
  QLineEdit* token_edit_ = nullptr;
  QLabel* token_origin_ = nullptr;
  QLabel* label_error_ = nullptr;
  QLabel* label_status_ = nullptr;
};

}  // namespace device_gui::ui

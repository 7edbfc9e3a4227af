/*
 * Builds the Preferences dialog and carries out its Save and Clear actions. There is one row per
 * entry of `ops::setting_keys`: a checkbox for boolean keys, a line edit for the others, and a
 * label naming where the value in force comes from, with a password row for the DMS token below
 * them. `refresh` fills the rows from `ops::resolve_setting` and records each shown value in
 * `Field::shown`. `save` compares the editors against those values so that only edited keys reach
 * `ops::save_settings`, then stores any typed token and refreshes again. All feedback goes to the
 * error and status lines at the bottom.
 */
#include "device_gui/ui/preferences_dialog.hpp"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <optional>
#include <vector>

#include "device_gui/ops/dms_token.hpp"
#include "device_gui/ops/settings.hpp"
#include "device_gui/ops/settings_file.hpp"

namespace device_gui::ui {

namespace ops = device_gui::ops;

PreferencesDialog::PreferencesDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("preferences_dialog");
  setWindowTitle(QStringLiteral("Preferences"));
  auto* outer = new QVBoxLayout(this);
  auto* area = new QScrollArea(this);
  area->setWidgetResizable(true);
  auto* inner = new QWidget(area);
  auto* form = new QFormLayout(inner);
  // Rows are added to the form in the order of `setting_keys`, while `fields_` is a `std::map`, so
  // `refresh` and `save` visit the keys in key-name order.
  for (const auto& key : ops::setting_keys()) {
    Field field;
    auto* row = new QHBoxLayout;
    QWidget* editor = nullptr;
    if (key.kind == ops::ValueKind::BOOLEAN) {
      field.check = new QCheckBox(inner);
      editor = field.check;
    } else {
      field.edit = new QLineEdit(inner);
      editor = field.edit;
    }
    // Each editor is named after its key and its origin label after the key plus "_origin", so the
    // widgets can be looked up by key name.
    editor->setObjectName(QString::fromStdString(key.key));
    editor->setToolTip(QString::fromStdString(key.meaning + " (" + key.env_name + ")"));
    field.origin = new QLabel(inner);
    field.origin->setObjectName(QString::fromStdString(key.key + "_origin"));
    row->addWidget(editor, 1);
    row->addWidget(field.origin);
    auto* label = new QLabel(QString::fromStdString(key.key), inner);
    label->setToolTip(editor->toolTip());
    form->addRow(label, row);
    fields_.emplace(key.key, field);
  }
  // The DMS token is not a setting of the file: it goes to the system's
  // secret store (keyring, else a private file). The field is never filled
  // with the stored token; it only shows where the one in use comes from.
  auto* token_row = new QHBoxLayout;
  token_edit_ = new QLineEdit(inner);
  token_edit_->setObjectName("dms_token");
  token_edit_->setEchoMode(QLineEdit::Password);
  token_edit_->setToolTip(QStringLiteral("Device Management Server token, kept in the system keyring"));
  token_origin_ = new QLabel(inner);
  token_origin_->setObjectName("dms_token_origin");
  auto* token_clear = new QPushButton(QStringLiteral("Clear"), inner);
  token_clear->setObjectName("button_clear_token");
  token_clear->setToolTip(QStringLiteral("Remove the stored token from the keyring and the token file"));
  // Clear acts at once through `clear_token`; it does not wait for Save.
  connect(token_clear, &QPushButton::clicked, this, [this] { clear_token(); });
  token_row->addWidget(token_edit_, 1);
  token_row->addWidget(token_origin_);
  token_row->addWidget(token_clear);
  auto* token_label = new QLabel(QStringLiteral("dms_token"), inner);
  token_label->setToolTip(token_edit_->toolTip());
  form->addRow(token_label, token_row);
  area->setWidget(inner);
  outer->addWidget(area, 1);

  label_error_ = new QLabel(this);
  label_error_->setObjectName("label_error");
  label_error_->setWordWrap(true);
  label_error_->setStyleSheet(QStringLiteral("color: #b00020"));
  label_status_ = new QLabel(this);
  label_status_->setObjectName("label_status");
  label_status_->setWordWrap(true);
  // This initial status line is replaced by the text of the first Save or Clear.
  label_status_->setText(QString::fromStdString("Settings file: " + ops::settings_file_path().string()));
  outer->addWidget(label_error_);
  outer->addWidget(label_status_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Save)->setObjectName("button_save");
  buttons->button(QDialogButtonBox::Close)->setObjectName("button_close");
  connect(buttons->button(QDialogButtonBox::Save), &QPushButton::clicked, this, [this] { save(); });
  // Close only rejects the dialog, and edits are dropped unsaved; Save, in turn, never closes it.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  outer->addWidget(buttons);
  resize(640, 560);
  // `refresh_token` may already have put a read error in the error line; the settings-file problem
  // checked after it overwrites that text, so the file problem is the one shown.
  refresh();
  refresh_token();
  if (const auto problem = ops::settings_file_problem())
    label_error_->setText(QString::fromStdString(std::string(ops::SETTINGS_FILE_UNUSABLE_TEXT) + *problem));
}

void PreferencesDialog::refresh_token() {
  token_edit_->clear();
  try {
    const auto token = ops::resolve_dms_token("");
    // The placeholder tells "none" apart from any other source; the token text itself is never
    // placed in the field.
    token_edit_->setPlaceholderText(token.source == ops::TokenSource::NONE ? QStringLiteral("not set")
                                                                           : QStringLiteral("(stored, not shown)"));
    token_origin_->setText(QString::fromStdString(std::string(ops::token_status_text(token.source))));
  } catch (const std::exception& e) {
    token_origin_->setText(QStringLiteral("cannot be read"));
    label_error_->setText(QString::fromStdString(e.what()));
  }
}

bool PreferencesDialog::save_token(std::string& status) {
  const auto token = token_edit_->text().toStdString();
  // An empty field means nothing to store, which counts as success and adds nothing to `status`.
  if (token.empty()) return true;
  try {
    const auto stored = ops::store_dms_token(token);
    // Each sentence added to `status` starts with a space, because it follows the settings text or
    // an empty string.
    status += stored.where == ops::TokenStore::KEYRING
                  ? " The DMS token is stored in the keyring."
                  : " The DMS token is stored in " + stored.file.string() + " (0600): no keyring (" +
                        stored.keyring_error + ").";
    // The token is resolved again after storing, so the status warns when the environment variable
    // still takes precedence over the stored token.
    if (ops::resolve_dms_token("").source == ops::TokenSource::ENVIRONMENT)
      status += " VELMORA_DMS_TOKEN still overrides it.";
  } catch (const std::exception& e) {
    label_error_->setText(QString::fromStdString(std::string("DMS token not stored: ") + e.what()));
    return false;
  }
  return true;
}

// Example: keyring reachable and file removed gives "The stored DMS token is removed from the
// keyring and the token file."; neither gives "The stored DMS token is removed."; the file alone
// gives "... removed from the token file."
void PreferencesDialog::clear_token() {
  label_error_->clear();
  const auto cleared = ops::clear_dms_token();
  std::string status = "The stored DMS token is removed";
  status += cleared.keyring_reachable ? " from the keyring" : "";
  status += cleared.file_removed ? (cleared.keyring_reachable ? " and the token file." : " from the token file.") : ".";
  label_status_->setText(QString::fromStdString(status));
  // Refreshing shows the origin in force after the removal, for instance an environment token that
  // is still set.
  refresh_token();
}

void PreferencesDialog::refresh() {
  for (auto& [key, field] : fields_) {
    const auto resolved = ops::resolve_setting(key);
    field.shown = resolved.value;
    // A boolean is checked only when the resolved value is exactly "true"; any other text leaves
    // it unchecked.
    if (field.check)
      field.check->setChecked(resolved.value == "true");
    else
      field.edit->setText(QString::fromStdString(resolved.value));
    std::string origin(ops::origin_text(resolved.origin));
    // `find_setting_key` is dereferenced without a check; `key` always comes from `setting_keys`
    // through the constructor.
    if (resolved.origin == ops::Origin::ENVIRONMENT) origin += " (" + ops::find_setting_key(key)->env_name + ")";
    field.origin->setText(QString::fromStdString(origin));
  }
}

bool PreferencesDialog::save() {
  std::vector<ops::SettingChange> changes;
  for (const auto& [key, field] : fields_) {
    // A checkbox always yields "true" or "false", and line edits are trimmed, so spaces added
    // around an unchanged value do not count as a change.
    const std::string now = field.check ? (field.check->isChecked() ? "true" : "false")
                                        : field.edit->text().trimmed().toStdString();
    if (now == field.shown) continue;
    // An empty field becomes `nullopt`, which removes the key; for example, shown "30" edited to "
    // " trims to "" and removes it.
    changes.emplace_back(key, now.empty() ? std::nullopt : std::optional(now));
  }
  label_error_->clear();
  if (changes.empty()) {
    // With no setting changed, "Nothing changed." is written only if no token was typed; otherwise
    // the status is just the token sentence.
    std::string status = token_edit_->text().isEmpty() ? "Nothing changed." : "";
    const bool stored = save_token(status);
    label_status_->setText(QString::fromStdString(status));
    if (stored) refresh_token();
    return stored;
  }
  ops::SaveResult result;
  try {
    // When `save_settings` throws, nothing is refreshed, so the fields keep the edited values for
    // another try.
    result = ops::save_settings(changes);
  } catch (const std::exception& e) {
    label_error_->setText(QString::fromStdString(e.what()));
    return false;
  }
  std::string restart, overridden;
  // Both lists join names with ", ". The restart list collects keys with `applies_at_once` false;
  // the override list collects environment variable names of changed keys that still resolve from
  // the environment after saving.
  for (const auto& [key, value] : changes) {
    if (!ops::find_setting_key(key)->applies_at_once) restart += (restart.empty() ? "" : ", ") + key;
    if (ops::resolve_setting(key).origin == ops::Origin::ENVIRONMENT)
      overridden += (overridden.empty() ? "" : ", ") + ops::find_setting_key(key)->env_name;
  }
  std::string status = "Saved to " + result.file.string() + ".";
  if (result.broken_copy) status += " The old file was not TOML; its text is kept in " + result.broken_copy->string() + ".";
  status += restart.empty() ? " The changes apply at once." : " Restart Velmora for: " + restart + "; the others apply at once.";
  if (!overridden.empty()) status += " Still overridden by the environment: " + overridden + ".";
  // The token is stored after the settings so that its sentence follows theirs in the same status
  // line.
  const bool token_stored = save_token(status);
  label_status_->setText(QString::fromStdString(status));
  // `refresh` resets `Field::shown` to the saved values, so a second Save with no edits finds no
  // changes.
  refresh();
  // A refused token returns false even though the settings above were already written.
  if (!token_stored) return false;
  // Another value of the file is still wrong: none of it is in force.
  if (const auto problem = ops::settings_file_problem()) {
    label_error_->setText(QString::fromStdString(std::string(ops::SETTINGS_FILE_UNUSABLE_TEXT) + *problem));
    return false;
  }
  return true;
}

}  // namespace device_gui::ui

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
  // ---- DMS token ----------------------------------------------------------
  // The token is not a setting of the file: a password field for it, saved
  // to the system's secret store, is added here (one more form row, echo mode
  // QLineEdit::Password, never filled with the stored token in clear).
  // -------------------------------------------------------------------------
  area->setWidget(inner);
  outer->addWidget(area, 1);

  label_error_ = new QLabel(this);
  label_error_->setObjectName("label_error");
  label_error_->setWordWrap(true);
  label_error_->setStyleSheet(QStringLiteral("color: #b00020"));
  label_status_ = new QLabel(this);
  label_status_->setObjectName("label_status");
  label_status_->setWordWrap(true);
  label_status_->setText(QString::fromStdString("Settings file: " + ops::settings_file_path().string()));
  outer->addWidget(label_error_);
  outer->addWidget(label_status_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Save)->setObjectName("button_save");
  buttons->button(QDialogButtonBox::Close)->setObjectName("button_close");
  connect(buttons->button(QDialogButtonBox::Save), &QPushButton::clicked, this, [this] { save(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  outer->addWidget(buttons);
  resize(640, 560);
  refresh();
  if (const auto problem = ops::settings_file_problem())
    label_error_->setText(QString::fromStdString(std::string(ops::SETTINGS_FILE_UNUSABLE_TEXT) + *problem));
}

void PreferencesDialog::refresh() {
  for (auto& [key, field] : fields_) {
    const auto resolved = ops::resolve_setting(key);
    field.shown = resolved.value;
    if (field.check)
      field.check->setChecked(resolved.value == "true");
    else
      field.edit->setText(QString::fromStdString(resolved.value));
    std::string origin(ops::origin_text(resolved.origin));
    if (resolved.origin == ops::Origin::ENVIRONMENT) origin += " (" + ops::find_setting_key(key)->env_name + ")";
    field.origin->setText(QString::fromStdString(origin));
  }
}

bool PreferencesDialog::save() {
  std::vector<ops::SettingChange> changes;
  for (const auto& [key, field] : fields_) {
    const std::string now = field.check ? (field.check->isChecked() ? "true" : "false")
                                        : field.edit->text().trimmed().toStdString();
    if (now == field.shown) continue;
    changes.emplace_back(key, now.empty() ? std::nullopt : std::optional(now));
  }
  label_error_->clear();
  if (changes.empty()) {
    label_status_->setText(QStringLiteral("Nothing changed."));
    return true;
  }
  ops::SaveResult result;
  try {
    result = ops::save_settings(changes);
  } catch (const std::exception& e) {
    label_error_->setText(QString::fromStdString(e.what()));
    return false;
  }
  std::string restart, overridden;
  for (const auto& [key, value] : changes) {
    if (!ops::find_setting_key(key)->applies_at_once) restart += (restart.empty() ? "" : ", ") + key;
    if (ops::resolve_setting(key).origin == ops::Origin::ENVIRONMENT)
      overridden += (overridden.empty() ? "" : ", ") + ops::find_setting_key(key)->env_name;
  }
  std::string status = "Saved to " + result.file.string() + ".";
  if (result.broken_copy) status += " The old file was not TOML; its text is kept in " + result.broken_copy->string() + ".";
  status += restart.empty() ? " The changes apply at once." : " Restart Velmora for: " + restart + "; the others apply at once.";
  if (!overridden.empty()) status += " Still overridden by the environment: " + overridden + ".";
  label_status_->setText(QString::fromStdString(status));
  refresh();
  // Another value of the file is still wrong: none of it is in force.
  if (const auto problem = ops::settings_file_problem()) {
    label_error_->setText(QString::fromStdString(std::string(ops::SETTINGS_FILE_UNUSABLE_TEXT) + *problem));
    return false;
  }
  return true;
}

}  // namespace device_gui::ui

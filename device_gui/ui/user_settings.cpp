/*
 * Provides the user-information dialog and the utility action that sends its values. The dialog
 * fills four text fields and two choice lists from a JSON object. On Save it checks them through
 * `ops::check_user_settings`, and it closes as accepted only when that check yields values.
 * `run()` returns those values. The action's input step shows the dialog modally, and a dialog
 * closed without saving gives an empty input.
 */
#include "device_gui/ui/user_settings.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <span>
#include <vector>

#include "device_gui/ui/device_settings.hpp"
#include "firmware_api/core/value_text.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

namespace {

// Keeps the table order, so a list's index i maps back to `table[i]`. check_values relies on this.
std::vector<std::string_view> names(std::span<const ops::ValueEntry> table) {
  std::vector<std::string_view> out;
  for (const auto& entry : table) out.push_back(entry.name);
  return out;
}

// Sets a list to the entry of `value` in `table` (left as it is for a value
// outside the table).
void select_value(QComboBox* list, std::span<const ops::ValueEntry> table, const Json& value) {
  // A value that is not an integer leaves the list as it is. The loop does not break, so if two
  // entries share a value, the later one is chosen.
  if (!value.is_number_integer()) return;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].value == value.get<long long>()) list->setCurrentIndex(static_cast<int>(i));
  }
}

}  // namespace

void entry_set_text(QLineEdit* entry, const Json& value) {
  // Strings go in as they are, without quotes; other JSON values are rendered through value_text.
  entry->setText(QString::fromStdString(value.is_string() ? value.get<std::string>() : qfa::value_text(value)));
}

UserSettingsDialog::UserSettingsDialog(QWidget* parent, const std::optional<Json>& initial) : QDialog(parent) {
  setObjectName("user_settings_dialog");
  setWindowTitle(QStringLiteral("Enter user information"));
  const auto form = make_settings_form(this);
  auto* outer = form.outer;
  auto* area = form.area;
  int row = 0;
  // `row` is captured by reference and raised on each call, so the rows are numbered 0 to 5 in
  // call order.
  auto add_row = [&](const char* label, QWidget* field) { add_form_row(this, area, row++, label, field); };
  auto make_entry = [this](const char* name) {
    auto* entry = new QLineEdit(this);
    entry->setObjectName(QString::fromUtf8(name));
    return entry;
  };
  id_ = make_entry("id_entry");
  age_ = make_entry("age_entry");
  weight_ = make_entry("weight_entry");
  height_ = make_entry("height_entry");
  sex_ = make_choice_list(this, names(ops::sexes()), SETTINGS_FIELD_CHARS);
  sex_->setObjectName("sex_list");
  position_ = make_choice_list(this, names(ops::positions()), SETTINGS_FIELD_CHARS);
  position_->setObjectName("position_list");
  add_row("Id", id_);
  add_row("Age", age_);
  add_row("Weight (kg)", weight_);
  add_row("Height (cm)", height_);
  add_row("Gender", sex_);
  add_row("Position", position_);
  outer->addLayout(area);

  const auto buttons = add_button_row(this, outer, {QStringLiteral("Cancel"), QStringLiteral("Save")});
  cancel_ = buttons[0];
  save_ = buttons[1];
  connect(save_, &QPushButton::clicked, this, [this] { save_btn_action(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  // Given values take precedence over the defaults. A key missing from the chosen object leaves
  // that field as it was built.
  set_values(initial.value_or(ops::default_user_values()));
}

void UserSettingsDialog::set_values(const Json& values) {
  // Input that is not an object is ignored. A key that is absent or null leaves its field
  // unchanged, so a partial object updates only what it carries.
  if (!values.is_object()) return;
  auto present = [&](const char* key) { return values.contains(key) && !values[key].is_null(); };
  if (present("id")) entry_set_text(id_, values["id"]);
  if (present("age")) entry_set_text(age_, values["age"]);
  if (present("weight")) entry_set_text(weight_, values["weight"]);
  if (present("height")) entry_set_text(height_, values["height"]);
  if (present("sex")) select_value(sex_, ops::sexes(), values["sex"]);
  if (present("pos")) select_value(position_, ops::positions(), values["pos"]);
}

ops::UserSettingsCheck UserSettingsDialog::check_values() const {
  // An index of -1 means nothing is chosen. It is rejected before the index is cast to size_t and
  // used on the tables below.
  if (sex_->currentIndex() < 0 || position_->currentIndex() < 0) return {std::nullopt, {"Gender or Position: none chosen"}};
  ops::UserSettingsEntries entries;
  // The text fields reach the check as raw strings; parsing and range checks belong to
  // `check_user_settings`.
  entries.id = id_->text().toStdString();
  entries.age = age_->text().toStdString();
  entries.weight = weight_->text().toStdString();
  entries.height = height_->text().toStdString();
  entries.sex = ops::sexes()[static_cast<std::size_t>(sex_->currentIndex())].value;
  entries.position = ops::positions()[static_cast<std::size_t>(position_->currentIndex())].value;
  return ops::check_user_settings(entries);
}

// Gives nullopt whenever the entries fail the check, without showing the problems.
std::optional<Json> UserSettingsDialog::get_values() const { return check_values().values; }

void UserSettingsDialog::save_btn_action() {
  auto check = check_values();
  // On invalid entries the dialog stays open and lists the problems, so the user can correct them.
  if (!check.values) {
    QMessageBox::critical(this, QStringLiteral("Error"),
                          QString::fromStdString(ops::invalid_entries_text(check.problems)));
    return;
  }
  result_ = std::move(check.values);
  accept();
}

std::optional<Json> UserSettingsDialog::run() {
  // `result_` is cleared first, so each showing returns only its own Save. Cancel or closing the
  // dialog gives nullopt.
  result_.reset();
  if (exec() != QDialog::Accepted) return std::nullopt;
  return result_;
}

UtilityAction UserSettings::action() const {
  UtilityAction action;
  action.tag = ops::USER_SETTINGS_TAG;
  action.start_text = ops::USER_SETTINGS_START_TEXT;
  action.result_text = ops::USER_SETTINGS_RESULT_TEXT;
  // The input step never returns a message. A dialog closed without saving gives an empty value,
  // and this flag is set for that case.
  action.empty_input_cancels = true;
  auto* host = &host_;
  action.input = [host]() -> ActionInput {
    // The dialog lives on the stack for this call, and exec blocks the GUI thread until it closes.
    UserSettingsDialog dialog(host->dialog_parent());
    return {dialog.run(), std::nullopt};
  };
  // Passes the checked JSON object straight to the sequence.
  action.sequence = [](const Json& values) { return ops::user_settings_sequence(values); };
  return action;
}

void UserSettings::user_settings_cb() { run_utility_action(host_, action()); }

}  // namespace device_gui::ui

/*
 * Builds the settings dialogs from shared helpers and turns a dialog's result into a utility
 * action. DeviceSettings::action supplies an input step that opens a DeviceSettingsDialog on the
 * host's dialog parent and returns its run() result. It also supplies a sequence that writes that
 * settings map to each device through ops::device_settings_sequence. Inside the dialog a list
 * index maps back to a table entry by position, so each list must keep the order of the table it
 * was filled from.
 */
#include "device_gui/ui/device_settings.hpp"

#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <algorithm>
#include <span>
#include <vector>

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;

namespace {

// Uses the view's size, so the text needs no terminating null.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Return and Enter click the button they reach (the focused one) and go no
// further, so that no other button acts as the dialog's default.
class ReturnClicks : public QObject {
 public:
  using QObject::QObject;
  // Consumes every Return and Enter reaching the watched object, so the dialog's own
  // default-button handling never sees them; other keys pass on unchanged.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (auto* button = qobject_cast<QPushButton*>(watched)) button->click();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

// Keeps table order, so list index i is table entry i, which get_values relies on.
std::vector<std::string_view> descs(std::span<const ops::ValueEntry> table) {
  std::vector<std::string_view> out;
  for (const auto& entry : table) out.push_back(entry.desc);
  return out;
}

}  // namespace

QComboBox* make_choice_list(QWidget* parent, const std::vector<std::string_view>& texts, int chars) {
  auto* list = new QComboBox(parent);
  list->setEditable(false);
  for (const auto text : texts) list->addItem(qs(text));
  list->setMinimumContentsLength(chars);
  list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // No selection at start: the placeholder text shows and update_ok keeps OK disabled.
  list->setCurrentIndex(-1);
  return list;
}

QPushButton* make_dialog_button(QWidget* parent, const QString& text, int chars) {
  auto* button = new QPushButton(text, parent);
  // Neither flag is set, so QDialog never treats this button as the one Return presses.
  button->setAutoDefault(false);
  button->setDefault(false);
  const QFontMetrics metrics(button->font());
  // The wider of the text's own need and chars average characters: at 7 px per character and 8
  // chars, at least 56 px.
  button->setMinimumWidth(std::max(button->sizeHint().width(), metrics.averageCharWidth() * chars));
  // The filter is a child of the button and is deleted with it.
  button->installEventFilter(new ReturnClicks(button));
  return button;
}

SettingsForm make_settings_form(QDialog* dialog) {
  dialog->setModal(true);
  dialog->setWindowModality(Qt::ApplicationModal);
  auto* outer = new QVBoxLayout(dialog);
  outer->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
  auto* area = new QGridLayout;
  area->setSpacing(5);
  area->setContentsMargins(5, 5, 5, 5);
  // The field column gets twice the spare width of the label column.
  area->setColumnStretch(0, 1);
  area->setColumnStretch(1, 2);
  return {outer, area};
}

void add_form_row(QWidget* dialog, QGridLayout* area, int row, const char* label, QWidget* field) {
  area->addWidget(new QLabel(QString::fromUtf8(label), dialog), row, 0);
  area->addWidget(field, row, 1);
}

std::vector<QPushButton*> add_button_row(QWidget* dialog, QBoxLayout* outer, const std::vector<QString>& texts,
                                         bool keep_left) {
  auto* row = new QHBoxLayout;
  std::vector<QPushButton*> buttons;
  for (const auto& text : texts) {
    buttons.push_back(make_dialog_button(dialog, text, DIALOG_BUTTON_CHARS));
    row->addWidget(buttons.back());
  }
  // A trailing stretch takes the spare width, keeping the buttons at the left edge.
  if (keep_left) row->addStretch(1);
  outer->addLayout(row);
  return buttons;
}

DeviceSettingsDialog::DeviceSettingsDialog(QWidget* parent, ops::UiMode mode) : QDialog(parent), mode_(mode) {
  setObjectName("device_settings_dialog");
  setWindowTitle(mode == ops::UiMode::ADVANCED ? QStringLiteral("Enter advanced settings")
                                               : QStringLiteral("Enter algorithm mode"));
  const auto form = make_settings_form(this);
  auto* outer = form.outer;
  auto* area = form.area;
  auto add_row = [&](int row, const char* label, QComboBox* list) { add_form_row(this, area, row, label, list); };
  if (mode == ops::UiMode::ADVANCED) {
    // Only the first two standby choices are offered; get_values turns index 0 into true.
    standby_ = make_choice_list(this, {ops::STANDBY_CHOICES[0], ops::STANDBY_CHOICES[1]}, SETTINGS_FIELD_CHARS);
    standby_->setObjectName("standby_list");
    add_row(0, "Standby mode", standby_);
    moxy_ = make_choice_list(this, descs(ops::moxy_modes_ui_ordered()), SETTINGS_FIELD_CHARS);
    moxy_->setObjectName("moxy_list");
    add_row(1, "Temperatures via ANT Moxy profile", moxy_);
  } else {
    algo_ = make_choice_list(this, descs(ops::algo_modes()), SETTINGS_FIELD_CHARS);
    algo_->setObjectName("algo_list");
    add_row(1, "Algorithm mode", algo_);
  }
  outer->addLayout(area);

  const auto buttons = add_button_row(this, outer, {QStringLiteral("OK"), QStringLiteral("Cancel")});
  ok_ = buttons[0];
  cancel_ = buttons[1];
  connect(ok_, &QPushButton::clicked, this, [this] { save_btn_action(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // The lists start without a choice, which would make "OK" a cancel in
  // disguise: each says what leaving it alone means, and "OK" waits for a
  // choice.
  for (auto* list : {standby_, moxy_, algo_}) {
    // Each variant builds only some lists; the others stay null.
    if (!list) continue;
    list->setPlaceholderText(mode == ops::UiMode::ADVANCED ? QStringLiteral("(unchanged)")
                                                           : QStringLiteral("(choose a mode)"));
    connect(list, &QComboBox::currentIndexChanged, this, [this] { update_ok(); });
  }
  // Runs once here so OK starts disabled before any choice.
  update_ok();
}

void DeviceSettingsDialog::update_ok() {
  bool chosen = false;
  for (auto* list : {standby_, moxy_, algo_}) chosen = chosen || (list && list->currentIndex() >= 0);
  ok_->setEnabled(chosen);
  ok_->setToolTip(chosen ? QString() : QStringLiteral("Choose a setting first"));
}

qfa::Json DeviceSettingsDialog::get_values() const {
  std::optional<bool> standby;
  std::optional<int> algo, moxy;
  // Index 0 gives true, index 1 false; a list without a choice leaves its value unset.
  if (standby_ && standby_->currentIndex() >= 0) standby = standby_->currentIndex() == 0;
  if (algo_ && algo_->currentIndex() >= 0) algo = ops::algo_modes()[static_cast<std::size_t>(algo_->currentIndex())].value;
  if (moxy_ && moxy_->currentIndex() >= 0) {
    moxy = ops::moxy_modes_ui_ordered()[static_cast<std::size_t>(moxy_->currentIndex())].value;
  }
  // Each unset optional stands for a list left without a choice.
  return ops::make_device_settings(standby, algo, moxy);
}

void DeviceSettingsDialog::save_btn_action() {
  result_ = get_values();
  accept();
}

std::optional<qfa::Json> DeviceSettingsDialog::run() {
  // Cleared first so a dialog run twice never returns an earlier result; exec blocks in a nested
  // event loop until OK, Cancel, Escape or closing.
  result_.reset();
  if (exec() != QDialog::Accepted) return std::nullopt;
  return result_;
}

UtilityAction DeviceSettings::action(ops::UiMode mode) const {
  UtilityAction action;
  action.tag = ops::DEVICE_SETTINGS_TAG;
  action.start_text = ops::DEVICE_SETTINGS_START_TEXT;
  action.result_text = ops::DEVICE_SETTINGS_RESULT_TEXT;
  action.empty_input_cancels = true;
  // The host is captured as a pointer; the dialog is built anew on each input call and lives only
  // for that call.
  auto* host = &host_;
  action.input = [host, mode]() -> ActionInput {
    DeviceSettingsDialog dialog(host->dialog_parent(), mode);
    return {dialog.run(), std::nullopt};
  };
  action.sequence = [](const qfa::Json& settings) { return ops::device_settings_sequence(settings); };
  return action;
}

void DeviceSettings::device_settings_cb(ops::UiMode mode) { run_utility_action(host_, action(mode)); }

}  // namespace device_gui::ui

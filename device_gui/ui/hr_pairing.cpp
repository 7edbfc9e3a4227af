/*
 * Builds the modal HRM pairing dialog and the utility action that hands its parsed input to the
 * pairing sequence. `HrPairing::action` runs the dialog as the action's input step and turns an
 * accepted `PairingInput` into JSON; its sequence step turns that JSON back into a `PairingInput`
 * before building the pairing sequence. In the dialog, "OK" parses the entry and accepts only when
 * parsing succeeds, so `run` returns a result only after an accepted `exec`.
 */
#include "device_gui/ui/hr_pairing.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "device_gui/ops/hr_pairing.hpp"
#include "device_gui/ui/device_settings.hpp"
#include "firmware_api/core/errors.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;

HrPairingDialog::HrPairingDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("hr_pairing_dialog");
  setWindowTitle(QStringLiteral("HRM pairing"));
  setModal(true);
  setWindowModality(Qt::ApplicationModal);

  auto* outer = new QVBoxLayout(this);
  // Room around the text, whatever margins the style would give.
  outer->setContentsMargins(12, 12, 12, 12);
  outer->setSpacing(8);
  label_ = new QLabel(QString::fromUtf8(HR_PAIRING_HELP_TEXT), this);
  label_->setObjectName("help_label");
  outer->addWidget(label_);
  entry_ = new QLineEdit(this);
  entry_->setObjectName("ids_entry");
  outer->addWidget(entry_);

  const auto buttons = add_button_row(this, outer, {QStringLiteral("OK"), QStringLiteral("Cancel")}, true);
  ok_ = buttons[0];
  cancel_ = buttons[1];
  // "OK" goes through ok_btn_action instead of straight to accept, so invalid input can keep the
  // dialog open.
  connect(ok_, &QPushButton::clicked, this, [this] { ok_btn_action(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void HrPairingDialog::showEvent(QShowEvent* event) {
  // Resizable in width only, never narrower than the text: a minimum set
  // here replaces the one the layout would keep.
  layout()->activate();
  // Minimum and maximum height are both set to the size hint, which leaves only the width free to
  // change.
  const int height = sizeHint().height();
  setMinimumSize(minimumSizeHint().width(), height);
  setMaximumHeight(height);
  QDialog::showEvent(event);
}

ops::PairingInput HrPairingDialog::get_values() const { return ops::parse_pairing_input(entry_->text().toStdString()); }

void HrPairingDialog::ok_btn_action() {
  try {
    // result_ is set only when parsing succeeds; on ValueError the error box shows, accept is
    // skipped, and the dialog stays open with the text still entered.
    result_ = get_values();
  } catch (const qfa::ValueError&) {
    QMessageBox::critical(this, QStringLiteral("Error"),
                          QString::fromUtf8(ops::INVALID_IDS_TEXT.data(),
                                            static_cast<qsizetype>(ops::INVALID_IDS_TEXT.size())));
    return;
  }
  accept();
}

std::optional<ops::PairingInput> HrPairingDialog::run() {
  // Cleared first so that a result from an earlier run cannot come back from a run that was
  // cancelled.
  result_.reset();
  if (exec() != QDialog::Accepted) return std::nullopt;
  return result_;
}

UtilityAction HrPairing::action() const {
  UtilityAction action;
  action.tag = ops::HR_PAIRING_TAG;
  action.start_text = ops::HR_PAIRING_START_TEXT;
  action.result_text = ops::HR_PAIRING_RESULT_TEXT;
  // An empty input clears the lists: it is carried out, not cancelled.
  action.empty_input_cancels = false;
  // The lambda captures the host by pointer rather than this, so when it is called it needs the
  // host alive, not this HrPairing.
  auto* host = &host_;
  action.input = [host]() -> ActionInput {
    HrPairingDialog dialog(host->dialog_parent());
    const auto input = dialog.run();
    // A cancelled or closed dialog gives no input, which cancels the action.
    if (!input) return {std::nullopt, std::nullopt};
    return {ops::pairing_input_json(*input), std::nullopt};
  };
  action.sequence = [](const qfa::Json& input) {
    // Reverses pairing_input_json, so the sequence gets the same ids the dialog parsed.
    return ops::hr_pairing_sequence(ops::pairing_input_from_json(input));
  };
  return action;
}

void HrPairing::hr_pairing_cb() { run_utility_action(host_, action()); }

}  // namespace device_gui::ui

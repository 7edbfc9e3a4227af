/*
 * Builds the Utilities tab: it creates the seven operation objects with the tab as their host,
 * ties each button text from `UTILITY_BUTTONS` to its operation through a map keyed by text, and
 * lays out the state list, the buttons, the status line, the device table and the progress widgets
 * in one grid. A text with no handler gets no button, so `button()` returns null for it. During a
 * run, `_progress_cb` sends each update to the status line (logged and appended), the progress bar
 * and the progress title. `_enable_gui` switches the buttons, the state list and the progress
 * widgets together.
 */
#include "device_gui/ui/utilities_module.hpp"

#include <QComboBox>
#include <QGridLayout>

#include <functional>
#include <utility>
#include <vector>

#include "device_gui/ops/set_status.hpp"
#include "device_gui/ui/tab_progress.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;

namespace {

// The view is converted by pointer and length because a `string_view` need not end in a null
// character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

UtilitiesFrame::UtilitiesFrame(QWidget* notebook, MyDeviceGuiAssets& assets, std::string dms_token)
    : TabFrame(notebook), assets_(assets), dms_token_(std::move(dms_token)) {
  setObjectName("utilities_frame");
  // The operations come first: the device info fetches the channel names,
  // and a server that cannot be reached ends the construction here.
  device_info_ = std::make_unique<DeviceInfo>(*this);
  set_status_ = std::make_unique<SetStatus>(*this);
  sync_dms_ = std::make_unique<SyncDms>(*this);
  user_settings_ = std::make_unique<UserSettings>(*this);
  device_settings_ = std::make_unique<DeviceSettings>(*this);
  hr_scanning_ = std::make_unique<HrScanning>(*this);
  hr_pairing_ = std::make_unique<HrPairing>(*this);

  // The buttons of operations that exist; the others are not shown.
  const std::map<std::string_view, std::function<void()>> button_handlers{
      {"Get device info", [this] { device_info_->get_info_cb(); }},
      {"Set subject info", [this] { user_settings_->user_settings_cb(); }},
      {"Discover HRM", [this] { hr_scanning_->hr_scanning_cb(); }},
      {"Pair HRM", [this] { hr_pairing_->hr_pairing_cb(); }},
      {"Algorithm mode", [this] { device_settings_->device_settings_cb(ops::UiMode::ALGO); }},
      {"Advanced settings", [this] { device_settings_->device_settings_cb(ops::UiMode::ADVANCED); }},
      {"Sync from DMS", [this] { sync_dms_->sync_dms_cb(); }},
      {"Set state", [this] { set_status_->set_status_cb(); }},
  };

  // Column 0 takes all the extra width, and row 6 (the device table) takes all the extra height.
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(6, 1);

  // Row 2: the state list and "Set state".
  auto* state_area = new QGridLayout;
  state_area->setContentsMargins(0, 5, 0, 5);
  state_area->setColumnStretch(0, 2);
  state_area->setColumnStretch(1, 1);
  std::vector<std::string> state_texts;
  // The list entries keep the order of `ops::status_lookup()`, so an entry's index in the list is
  // its index in that table.
  for (const auto& entry : ops::status_lookup()) state_texts.emplace_back(entry.text);
  combobox_dev_status_ = new qfa_gui::ComboBox(this, "Device state", state_texts, qfa_gui::FieldState::readonly);
  combobox_dev_status_->setObjectName("combobox_dev_status");
  combobox_dev_status_->setContentsMargins(0, 5, 0, 0);
  state_area->addWidget(combobox_dev_status_, 0, 0);
  grid->addLayout(state_area, 2, 0);

  // Row 3: the button area.
  auto* button_area = new QGridLayout;
  button_area->setContentsMargins(0, 5, 0, 5);
  button_area->setHorizontalSpacing(10);
  // Buttons are created in `UTILITY_BUTTONS` order. "Set state" has `beside_state_list`, so it
  // goes into the state area at row 0, column 1, next to the list at column 0; all the others go
  // into the button area.
  for (const auto& place : UTILITY_BUTTONS) {
    const auto handler = button_handlers.find(place.text);
    // A text with no handler gets neither a button nor an entry in `buttons_`, so `button()`
    // returns null for it.
    if (handler == button_handlers.end()) continue;
    auto* button = new QPushButton(qs(place.text), this);
    // The minimum size is the size hint plus 8 px each way; for example, a 100x30 hint gives a
    // 108x38 minimum.
    button->setMinimumSize(button->sizeHint() + QSize(8, 8));
    // The handler is copied into the slot because `button_handlers` is a local map that is
    // destroyed when the constructor returns.
    connect(button, &QPushButton::clicked, this, [fn = handler->second] { fn(); });
    // `buttons_` uses `std::less<>`, which lets `button()` look up a `string_view` without
    // building a `std::string`.
    buttons_.emplace(std::string(place.text), button);
    if (place.beside_state_list) {
      state_area->addWidget(button, place.row, place.column);
    } else {
      button_area->addWidget(button, place.row, place.column);
    }
  }
  grid->addLayout(button_area, 3, 0, Qt::AlignLeft);

  // Rows 4 to 8: status line, table and progress.
  label_update_title_ = new QLabel(this);
  label_update_title_->setObjectName("label_update_title");
  label_update_title_->setWordWrap(true);
  label_update_title_->setContentsMargins(0, 0, 0, 10);
  grid->addWidget(label_update_title_, 4, 0);
  grid->addWidget(new QLabel(QStringLiteral("Update log"), this), 5, 0);
  device_table_ = new qfa_gui::DeviceTable(this);
  // The column with the row names keeps a fixed width of `ROW_NAME_COLUMN_WIDTH_PX` (210 px).
  device_table_->fix_row_name_column_width(ROW_NAME_COLUMN_WIDTH_PX);
  grid->addWidget(device_table_, 6, 0);
  label_progressbar_title_ = new QLabel(this);
  label_progressbar_title_->setObjectName("label_progressbar_title");
  label_progressbar_title_->setContentsMargins(0, 10, 0, 10);
  // The title and the bar stay hidden until `_enable_gui(false)` shows them for a run.
  label_progressbar_title_->hide();
  grid->addWidget(label_progressbar_title_, 7, 0);
  progressbar_update_ = new QProgressBar(this);
  progressbar_update_->setObjectName("progressbar_update");
  // Besides setting the value, this sets the bar's range to 0..`PROGRESS_STEPS`.
  set_progress_fraction(progressbar_update_, 0.0);
  progressbar_update_->hide();
  auto* bar_area = new QGridLayout;
  bar_area->setContentsMargins(10, 0, 10, 10);
  bar_area->addWidget(progressbar_update_, 0, 0);
  grid->addLayout(bar_area, 8, 0);
}

QPushButton* UtilitiesFrame::button(std::string_view text) const {
  const auto it = buttons_.find(text);
  return it == buttons_.end() ? nullptr : it->second;
}

void UtilitiesFrame::_progress_cb(const qfa::ProgressUpdate& update) {
  show_progress_update(
      update, device_table_,
      {[this](const std::string& text) {
         // Each message is logged and added as a new line under the current status text, which
         // starts as the action's start text, so the status line gathers the run's messages.
         qfa::log::root()->info("utilities_module: {}", text);
         label_update_title_->setText(label_update_title_->text() + "\n" + QString::fromStdString(text));
       },
       [this](double fraction) { set_progress_fraction(progressbar_update_, fraction); },
       [this](const qfa::DeviceStep& step) {
         show_device_step(progressbar_update_, label_progressbar_title_, QStringLiteral("Processing %1 (Device %2 / %3)"),
                          step);
       }});
}

void UtilitiesFrame::_enable_gui(bool enable) {
  // Disabling turns off every shown button and the state list and shows the progress title and
  // bar. Enabling puts the list back to read-only, its normal state, and hides them again.
  for (auto& [text, button] : buttons_) button->setEnabled(enable);
  combobox_dev_status_->set_state(enable ? qfa_gui::FieldState::readonly : qfa_gui::FieldState::disabled);
  label_progressbar_title_->setVisible(!enable);
  progressbar_update_->setVisible(!enable);
}

}  // namespace device_gui::ui

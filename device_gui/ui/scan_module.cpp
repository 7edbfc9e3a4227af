/*
 * Shows a BLE scan panel: help text, counters, a filter field and a device list are laid out under
 * the base's buttons, and a scan starts as soon as the panel is built. `scan_cb` runs
 * `ops::scan_loop` on the BLE executor through `run_loop`, and each progress pass goes to
 * `on_progress`. That method appends rows only for addresses not yet listed, keeps each
 * `BleDevicePtr` as the row's data and forwards the pass to `scan_pass_listeners`. `on_done` and
 * `on_failed` end the loop with a result text. Key events in the filter field recompute
 * `ops::filter_rows` over the listed addresses and pass the matching rows to
 * `assets_.set_device_selection`.
 */
#include "device_gui/ui/scan_module.hpp"

#include <QFontDatabase>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "device_gui/ops/sensor_scan.hpp"
#include "firmware_api/ble/byte_stream.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;

namespace device_gui::ui {

namespace {

// Only keys pressed without Ctrl, Alt or Meta whose text starts with a printable character count.
// Shift+A ("A") returns true; Ctrl+C returns false because of the modifier; Enter ("\r") returns
// false because it is not printable.
bool types_text(const QKeyEvent& key) {
  if (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  const QString text = key.text();
  return !text.isEmpty() && text.front().isPrint();
}

}  // namespace

ScanFrame::ScanFrame(QWidget* parent, MyDeviceGuiAssets& assets) : ScanFrameBase(parent, 4), assets_(assets) {
  // The window's own margin frames the panel (the base sets none), so its
  // edges line up with the notebook's below.
  auto* grid = grid_;
  // One width for both buttons, so the swap does not move the button.
  const int button_width = std::max(scan_button_->sizeHint().width(), stop_button_->sizeHint().width()) + 24;
  scan_button_->setMinimumWidth(button_width);
  stop_button_->setMinimumWidth(button_width);

  // The result line stays reserved while it is hidden, so that nothing below
  // moves (under the cursor) when a scan starts or ends.
  result_label_->setMinimumHeight(result_label_->fontMetrics().height() + 8);
  auto policy = result_label_->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  result_label_->setSizePolicy(policy);

  auto* help = new QLabel(QString::fromUtf8(FILTER_HELP_TEXT), this);
  help->setAlignment(Qt::AlignLeft);
  // Wrapped, the one long line does not widen the window beyond its size.
  help->setWordWrap(true);
  help->setContentsMargins(4, 4, 4, 4);
  // The help text sits on row 2 across all four columns, the counters on row 3 and the list on row
  // 4, the only row that stretches.
  grid->addWidget(help, 2, 0, 1, 4);

  // The dongle count is read once, here, from the worker count of the BLE work executor.
  dongles_label_ = new QLabel(QStringLiteral("BLE dongles: %1").arg(assets_.ble_work_executor().worker_count()), this);
  filter_entry_ = new QLineEdit(this);
  label_num_selected_ = new QLabel(QStringLiteral("Devices selected: 0"), this);
  found_label_ = new QLabel(QStringLiteral("Devices found: 0"), this);
  grid->addWidget(dongles_label_, 3, 0);
  grid->addWidget(filter_entry_, 3, 1);
  grid->addWidget(label_num_selected_, 3, 2);
  grid->addWidget(found_label_, 3, 3);

  list_devices_ = new qfa_gui::ListWithScrollbar(this, 12);
  list_devices_->listbox()->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // Extended selection lets Shift and Ctrl pick several devices at once for `selected_devices_cb`.
  list_devices_->listbox()->setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid->addWidget(list_devices_, 4, 0, 1, 4);
  grid->setRowStretch(4, 1);

  connect(scan_button_, &QPushButton::clicked, this, [this] { scan_cb(); });
  connect(stop_button_, &QPushButton::clicked, this, [this] { scan_stop_cb(); });
  connect(list_devices_->listbox(), &QListWidget::itemSelectionChanged, this, [this] { show_selected_count(); });
  // The filter watches the field's keys without consuming them; see `eventFilter`.
  filter_entry_->installEventFilter(this);

  scan_cb();
}

void ScanFrame::scan_cb() {
  qfa::log::root()->info("scan_module: start");
  begin_loop();
  // Each new scan empties the filter, the list and both counters, so rows and counts start again
  // from zero.
  filter_entry_->clear();
  list_devices_->clear();
  label_num_selected_->setText(QStringLiteral("Devices selected: 0"));
  found_label_->setText(QStringLiteral("Devices found: 0"));
  // `stop_request_` is handed to `scan_loop` so that `request_stop` can end a running scan; the
  // scan time-out comes from the device settings.
  run_loop(assets_,
           qfa::executor_submit_fn_with_progress_notifier<ops::DiscoveredDevices>(
               assets_.ble_executor(), ops::scan_loop, stop_request_, std::ref(assets_.ble_work_executor()),
               assets_.device_settings.scan_timeout),
           [this](const ops::DiscoveredDevices& found) { on_progress(found); });
}

void ScanFrame::scan_stop_cb() {
  // While scanning, Stop only requests the end of the loop; otherwise it goes to
  // `_scan_stopped_ext_cb`.
  if (scanning_) {
    request_stop();
  } else {
    _scan_stopped_ext_cb();
  }
}

qfa_gui::DeviceList ScanFrame::selected_devices_cb() const {
  qfa_gui::DeviceList out;
  for (const auto& data : list_devices_->get_selection()) {
    // Rows whose data is not a `BleDevicePtr` are left out of the selection.
    if (const auto* device = std::any_cast<qfa::BleDevicePtr>(&data)) out.push_back(*device);
  }
  return out;
}

void ScanFrame::on_progress(const ops::DiscoveredDevices& found) {
  auto log = qfa::log::root();
  // The address and name pairs are formatted only when debug logging is enabled.
  if (log->should_log(spdlog::level::debug)) {
    std::vector<std::string> pairs;
    for (const auto& d : found.devices)
      pairs.push_back(fmt::format("('{}', '{}')", d->address(), d->name().value_or("")));
    log->debug("Discovered devices {{{}}}", fmt::join(pairs, ", "));
  }
  std::set<std::string> listed;
  for (const auto& address : row_addresses()) listed.insert(address);
  for (const auto& device : found.devices) {
    // `listed` holds both the existing rows and the rows added in this pass, so repeats within one
    // pass are dropped too. For example, row AA plus a pass of AA, BB, BB appends a single BB.
    if (!listed.insert(device->address()).second) continue;
    list_devices_->append_item(ops::scan_row_text(*device), std::any(qfa::BleDevicePtr(device)));
    // The whole row on hover (a narrow window cuts it), and what a star means.
    auto* item = list_devices_->listbox()->item(list_devices_->count() - 1);
    QString tip = item->text();
    // The star note is added only when `bytestream_occupied` is present and true.
    if (device->adv_data().bytestream_occupied.value_or(false)) tip += "\n" + QString::fromUtf8(OCCUPIED_STAR_TEXT);
    item->setToolTip(qfa_gui::plain_tooltip(tip));
  }
  found_label_->setText(QStringLiteral("Devices found: %1").arg(list_devices_->count()));
  // Listeners get the whole pass, including devices that were already listed.
  for (const auto& listener : assets_.scan_pass_listeners) listener(found);
}

void ScanFrame::on_done(const std::string& result) {
  qfa::log::root()->info("scan_module: {}", result);
  end_of_loop(QString::fromStdString(result));
}

void ScanFrame::on_failed(const std::exception_ptr& error) {
  const auto text = qfa::error_text(error);
  qfa::log::root()->error("scan_module: {} {}", qfa::error_kind(error), text);
  end_of_loop(QStringLiteral("Process failed: ") + QString::fromStdString(text));
}

bool ScanFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == filter_entry_) {
    if (event->type() == QEvent::KeyPress) {
      // Typed text replaces the selection. Keys that edit, copy or extend
      // the selection keep their own meaning: deleting first would make
      // Backspace erase one character too many and Ctrl+C erase the text.
      if (filter_entry_->hasSelectedText() && types_text(*static_cast<QKeyEvent*>(event))) filter_entry_->del();
      apply_filter();
    } else if (event->type() == QEvent::KeyRelease) {
      apply_filter();
    }
  }
  // The event always goes on to the base filter, so the field still handles every key.
  return ScanPanel::eventFilter(watched, event);
}

void ScanFrame::apply_filter() {
  // `row_addresses` gives one entry per row, so `filter_rows` sees the list positions; its result
  // replaces the selection count in the shared label.
  const auto rows = ops::filter_rows(filter_entry_->text().toStdString(), row_addresses());
  label_num_selected_->setText(QStringLiteral("Devices selected: %1").arg(rows.size()));
  assets_.set_device_selection(rows);
}

void ScanFrame::show_selected_count() {
  // This handler and `apply_filter` write the same label, so it shows whichever of them ran last.
  label_num_selected_->setText(QStringLiteral("Devices selected: %1").arg(list_devices_->get_selection().size()));
}

std::vector<std::string> ScanFrame::row_addresses() const {
  std::vector<std::string> out;
  for (const auto& data : list_devices_->item_data()) {
    const auto* device = std::any_cast<qfa::BleDevicePtr>(&data);
    // A row whose data is not a device, or is a null device, gives an empty address, which keeps
    // the positions in line with the list rows.
    out.push_back(device && *device ? (*device)->address() : std::string{});
  }
  return out;
}

}  // namespace device_gui::ui

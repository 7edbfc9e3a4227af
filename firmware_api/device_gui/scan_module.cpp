/*
 * `generic_scan_loop` runs on the BLE executor and scans on the BLED112 dongle pass after pass
 * until the shared atomic stop flag is set, reporting the devices each pass found. `ScanFrameBase`
 * drives a loop's life through `begin_loop`, `request_stop` and `end_of_loop`. `ScanFrame` lists
 * the dongles afresh, refuses to scan unless exactly one is present, starts the loop through
 * `run_loop`, and merges each pass into its list by address. The loop's end comes back to
 * `on_done` or `on_failed`, which restore the buttons and show the outcome text.
 */
#include "firmware_api/device_gui/scan_module.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "firmware_api/channels.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api::device_gui {

namespace {

constexpr const char* LOGGER = "quarnel_firmware_api.device_gui.scan_module";

std::string row_text(const BleDevice& device) {
  // A device without a name shows as " (address)".
  return device.name().value_or("") + " (" + device.address() + ")";
}

}  // namespace

std::string generic_scan_loop(ProgressNotifier<ScannedDevices>& notifier,
                              const std::shared_ptr<std::atomic<bool>>& stop_request, const std::string& adapter_port,
                              double scan_timeout_s) {
  // The flag is checked only between passes, so a stop takes effect when the current pass ends; a
  // flag already set means no pass runs at all.
  while (!stop_request->load()) {
    notifier.notify(ScannedDevices{ble_with_bled112_scan(adapter_port, scan_timeout_s)});
  }
  return GENERIC_SCAN_STOPPED_TEXT;
}

// ---------------------------------------------------------------------------
// What every scan panel shares

ScanFrameBase::ScanFrameBase(QWidget* parent, int columns) : ScanPanel(parent) {
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setColumnStretch(0, 1);

  scan_button_ = new QPushButton(QStringLiteral("Scan for devices"), this);
  stop_button_ = new QPushButton(QStringLiteral("Stop scanning"), this);
  auto* buttons = new QGridLayout;
  buttons->setContentsMargins(4, 4, 4, 4);
  // Both buttons share one cell, and only one of them is ever visible.
  buttons->addWidget(scan_button_, 0, 0, Qt::AlignHCenter);
  buttons->addWidget(stop_button_, 0, 0, Qt::AlignHCenter);
  stop_button_->hide();
  grid_->addLayout(buttons, 0, 0, 1, columns);
  grid_->setVerticalSpacing(10);

  result_label_ = new QLabel(this);
  result_label_->setContentsMargins(4, 4, 4, 4);
  result_label_->hide();
  grid_->addWidget(result_label_, 1, 0, 1, columns);
}

void ScanFrameBase::_enable_gui(bool enable) {
  list_devices_->setEnabled(enable);
  scan_button_->setEnabled(enable);
}

void ScanFrameBase::begin_loop() {
  scan_button_->hide();
  stop_button_->show();
  scanning_ = true;
  // Clears any stop left from before, so it cannot end the new loop at once.
  stop_request_->store(false);
  result_label_->clear();
  result_label_->hide();
}

void ScanFrameBase::request_stop() {
  stop_button_->setCursor(Qt::WaitCursor);
  stop_request_->store(true);
}

void ScanFrameBase::end_of_loop(const QString& text) {
  stop_button_->unsetCursor();
  stop_request_->store(false);
  // The focus is read before hiding the button, because hiding it moves the focus to another
  // widget.
  const bool had_focus = stop_button_->hasFocus();
  stop_button_->hide();
  scan_button_->show();
  if (had_focus) scan_button_->setFocus();
  scanning_ = false;
  result_label_->show();
  result_label_->setText(text);
  _scan_stopped_ext_cb();
}

// ---------------------------------------------------------------------------
// The generic panel

ScanFrame::ScanFrame(QWidget* parent, DeviceGuiAssets& assets) : ScanFrameBase(parent, 2), assets_(assets) {
  auto* grid = grid_;
  result_label_->setWordWrap(true);

  count_label_ = new QLabel(QStringLiteral("Device count: 0"), this);
  grid->addWidget(count_label_, 2, 1);

  list_devices_ = new ListWithScrollbar(this, 8);
  // Extended selection allows several rows, which `selected_devices_cb` returns together.
  list_devices_->listbox()->setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid->addWidget(list_devices_, 3, 0, 1, 2);
  grid->setRowStretch(3, 1);

  connect(scan_button_, &QPushButton::clicked, this, [this] { scan_cb(); });
  connect(stop_button_, &QPushButton::clicked, this, [this] { scan_stop_cb(); });
  // At construction this only shows the dongle message for the ports the assets already hold;
  // `scan_cb` lists the ports again.
  check_adapters();
}

// Setting the flag on destruction ends the loop after its current pass.
ScanFrame::~ScanFrame() { stop_request_->store(true); }

bool ScanFrame::check_adapters() {
  const auto count = assets_.bled112_adapter_port.size();
  if (count == 1) return true;
  result_label_->setText(QString::fromUtf8(count == 0 ? NO_ADAPTER_TEXT : MULTIPLE_ADAPTERS_TEXT));
  result_label_->show();
  return false;
}

void ScanFrame::scan_cb() {
  if (scanning_) return;
  // The ports are listed afresh before every scan, so plugging or unplugging a dongle between
  // scans takes effect.
  assets_.bled112_adapter_port = assets_.enumerate_adapters();
  if (!check_adapters()) return;
  log::get(LOGGER)->info("scan_module: start");
  begin_loop();
  list_devices_->clear();
  count_label_->setText(QStringLiteral("Device count: 0"));
  // `front()` is valid here, because `check_adapters` has just confirmed exactly one port.
  run_loop(assets_,
           executor_submit_fn_with_progress_notifier<ScannedDevices>(
               assets_.ble_executor(), generic_scan_loop, stop_request_, assets_.bled112_adapter_port.front(),
               assets_.device_settings.scan_timeout),
           [this](const ScannedDevices& found) { on_progress(found); });
}

void ScanFrame::scan_stop_cb() {
  if (scanning_) request_stop();
}

DeviceList ScanFrame::selected_devices_cb() const {
  auto selection = list_devices_->get_selection();
  const auto& chosen = selection.empty() ? list_devices_->item_data() : selection;
  DeviceList out;
  for (const auto& data : chosen) {
    // Entries that do not hold a device are skipped.
    if (const auto* device = std::any_cast<BleDevicePtr>(&data)) out.push_back(*device);
  }
  return out;
}

void ScanFrame::on_progress(const ScannedDevices& found) {
  for (const auto& device : found.devices) {
    // Devices are matched by address, so a device found again in a later pass keeps the row and
    // name from its first pass.
    const bool listed = std::any_of(list_devices_->item_data().begin(), list_devices_->item_data().end(),
                                    [&](const std::any& data) {
                                      const auto* known = std::any_cast<BleDevicePtr>(&data);
                                      return known && (*known)->address() == device->address();
                                    });
    if (!listed) list_devices_->append_item(row_text(*device), device);
  }
  // The label counts the listed rows, not the devices found in this pass.
  count_label_->setText(QStringLiteral("Device count: %1").arg(list_devices_->count()));
}

void ScanFrame::on_done(const std::string& result) {
  log::get(LOGGER)->info("scan_module: {}", result);
  end_of_loop(QString::fromStdString(result));
}

void ScanFrame::on_failed(const std::exception_ptr& error) {
  log::log_error(log::get(LOGGER), spdlog::level::err, "scan_module: " + exception_to_oneliner(error), error,
                 log::is_debug());
  std::string text;
  // The exception is rethrown only to choose the text by its type; a connect error gets the
  // serial-port wording.
  try {
    std::rethrow_exception(error);
  } catch (const BleConnectError& e) {
    text = std::string("There has been a serial port error:\n") + e.what();
  } catch (const std::exception& e) {
    // Not left unsaid: a scan that ends by itself would look like a stop.
    text = "Scan failed: " + exception_to_oneliner(error);
  }
  end_of_loop(QString::fromStdString(text));
}

}  // namespace quarnel_firmware_api::device_gui

/*
 * `sample_update_devices` runs on the BLE executor and goes through the devices one at a time. For
 * each it connects over the dongle, reads the firmware version and lets `FirmwareUpdate` check the
 * server's channel and upload a newer image. It posts per-device messages and counts failures, and
 * `sample_update_result` turns those counts into the final line. `UpdateFrame` collects the token,
 * channel and draft flag, submits the job, and routes its progress to the status label, device
 * table and bar until `on_end` restores the tab. The stop flag in `settings_` is shared with the
 * job and checked before each device.
 */
#include "firmware_api/device_gui/update_module.hpp"

#include <fmt/format.h>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>

#include "firmware_api/ble/ble.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/rest/rest.hpp"
#include "firmware_api/sensor/firmware_update.hpp"

namespace quarnel_firmware_api::device_gui {

namespace {

DeviceRef ref_of(const BleDevicePtr& device) {
  // A device without a name is shown under its address.
  return DeviceRef{device->name().value_or(device->address()), device->address(), device};
}

std::string version_of(JsonRestClient& client) {
  auto request = client.read("/version");
  const auto answer = request->response();
  // A missing "version" key yields an empty Json, and any value that is not a string is shown in
  // its dumped form.
  const auto version = answer.contains("version") ? answer.at("version") : Json();
  return version.is_string() ? version.get<std::string>() : version.dump();
}

}  // namespace

std::string sample_update_result(int devices, int not_updated, int not_started) {
  // With no failures the text is `UPDATE_COMPLETE`. With 3 devices, 1 not updated and 1 not
  // started it reads "Update stopped: 1 of 3 devices not updated, 1 of 3 devices not started".
  if (not_updated == 0 && not_started == 0) return UPDATE_COMPLETE;
  const auto of = [devices](int n, const char* what) {
    return fmt::format("{} of {} {} {}", n, devices, devices == 1 ? "device" : "devices", what);
  };
  std::string text = not_started > 0 ? "Update stopped" : "Update finished";
  text += ": ";
  if (not_updated > 0) text += of(not_updated, "not updated");
  if (not_updated > 0 && not_started > 0) text += ", ";
  if (not_started > 0) text += of(not_started, "not started");
  return text;
}

InputBox::InputBox(QWidget* parent, const std::string& label, const std::string& initial) : QFrame(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // Label and entry both have stretch 1, so each takes half the row.
  row->addWidget(new QLabel(QString::fromStdString(label), this), 1);
  entry_ = new QLineEdit(QString::fromStdString(initial), this);
  row->addWidget(entry_, 1);
}

std::string InputBox::input() const { return entry_->text().toStdString(); }

std::string sample_update_devices(ProgressNotifier<>& notifier, const std::vector<BleDevicePtr>& devices,
                                  const std::string& channel, bool allow_draft, const std::string& dms_token,
                                  const std::string& adapter_port, const SampleUpdateSettings& settings) {
  const int count = static_cast<int>(devices.size());
  int not_updated = 0;
  int not_started = 0;
  for (int i = 0; i < count; ++i) {
    // The window has closed: the devices not started are left alone.
    if (settings.stop && settings.stop->load()) {
      // With 5 devices and the stop seen at i = 2, devices 3 to 5 count as not started.
      not_started = count - i;
      break;
    }
    const auto& device = devices[static_cast<std::size_t>(i)];
    const auto ref = ref_of(device);
    const auto post = [&](std::string text) { notifier.notify(DeviceMessage{ref, std::move(text)}); };
    // The step is 1-based: the first device is reported as 1 of `count`.
    notifier.notify(DeviceStep{ref, i + 1, count});
    post("Connecting to device");
    try {
      // Without a dongle each device fails separately as a connect error, so every device is
      // counted as not updated.
      if (adapter_port.empty()) throw BleConnectError("No BLE adapter found. Plug in a BLE adapter.");
      std::optional<TransmissionSettings> transmission;
      if (settings.device_settings.transmission_serial_settings) {
        transmission = *settings.device_settings.transmission_serial_settings;
      }
      auto channel_client = ble_with_bled112_device(adapter_port, device->address(),
                                                    settings.device_settings.connect_timeout,
                                                    settings.device_settings.connect_retries, transmission,
                                                    settings.client_options);
      auto scope = channel_client->scoped();
      auto& client = *channel_client;
      post("Current firmware version: " + version_of(client));
      post("Checking for firmware upgrade");
      DeviceManagementServerApi dms(dms_token, settings.dms_options);
      FirmwareUpdate update(client, dms);
      bool uploading = false;
      // The first progress call posts "Uploading new firmware"; negative values post only that
      // message and leave the bar alone.
      const auto progress = [&](double value) {
        if (!uploading) {
          uploading = true;
          post("Uploading new firmware");
        }
        if (value >= 0) notifier.notify(value);
      };
      if (update.check_update_firmware(channel, allow_draft, {}, progress)) {
        post("Firmware uploaded");
      } else {
        post("Firmware is up to date (" + version_of(client) + ")");
      }
    } catch (const RequestError& e) {
      ++not_updated;
      post(fmt::format("There has been a request error: {}", e.what()));
    } catch (const BleConnectError& e) {
      ++not_updated;
      post(fmt::format("There has been a connect error: {}", e.what()));
    } catch (const ValueError& e) {
      ++not_updated;
      post(fmt::format("There has been an unrecoverable error: {}", e.what()));
    } catch (const DeviceManagementError& e) {
      // The server could not build this sensor's image (generation failed
      // or did not finish): the sensor's own failure. An error status of
      // the server (no status: not one of these) still ends the run.
      if (e.status_code()) throw;
      ++not_updated;
      post(fmt::format("There has been an unrecoverable error: {}", e.what()));
    }
  }
  return sample_update_result(count, not_updated, not_started);
}

UpdateFrame::UpdateFrame(QWidget* notebook, DeviceGuiAssets& assets, std::string dms_token,
                         const std::string& default_channel, SampleUpdateSettings settings)
    : TabFrame(notebook), assets_(assets), dms_token_(std::move(dms_token)), settings_(std::move(settings)) {
  // As in the Record tab, the device settings always come from the assets.
  settings_.device_settings = assets_.device_settings;
  // `stop_for_close` sets this flag; the running device finishes, and the job checks the flag
  // before the next one.
  settings_.stop = std::make_shared<std::atomic<bool>>(false);
  setObjectName("update_frame");
  auto* layout = new QVBoxLayout(this);
  token_box_ = new InputBox(this, "DMS Token:");
  // A secret: not shown to whoever looks at the screen.
  token_box_->entry()->setEchoMode(QLineEdit::Password);
  channel_box_ = new InputBox(this, "Firmware channel:", default_channel);
  draft_check_ = new QCheckBox(QStringLiteral("Allow Draft"), this);
  update_button_ = new QPushButton(QStringLiteral("Update devices"), this);
  update_button_->setStyleSheet(QStringLiteral("padding: 4px;"));
  status_label_ = new QLabel(this);
  status_label_->setWordWrap(true);
  device_table_ = new DeviceTable(this);
  progress_title_ = new QLabel(this);
  progress_bar_ = new QProgressBar(this);
  progress_bar_->setRange(0, 1000);
  progress_bar_->setValue(0);
  progress_title_->hide();
  progress_bar_->hide();
  layout->addWidget(token_box_);
  layout->addWidget(channel_box_);
  layout->addWidget(draft_check_);
  layout->addWidget(update_button_);
  layout->addWidget(status_label_);
  layout->addWidget(new QLabel(QStringLiteral("Update log"), this));
  layout->addWidget(device_table_, 1);
  layout->addWidget(progress_title_);
  layout->addWidget(progress_bar_);
  connect(update_button_, &QPushButton::clicked, this, [this] { update_cb(); });
}

void UpdateFrame::update_cb() {
  assets_.stop_scanning();
  update_button_->setCursor(Qt::WaitCursor);
  update_button_->setEnabled(false);
  device_table_->clear_content();
  status_label_->setText(QStringLiteral("Uploading new Firmware to the Devices ..."));
  progress_bar_->setValue(0);
  progress_bar_->show();
  // A typed token overrides the command-line token; an empty entry falls back to it.
  const auto typed = token_box_->input();
  // An empty port makes the job fail every device as a connect error instead of refusing to start.
  const auto port = assets_.bled112_adapter_port.empty() ? std::string{} : assets_.bled112_adapter_port.front();
  auto future = executor_submit_fn_with_progress_notifier(
      assets_.ble_executor(), sample_update_devices, assets_.get_selected_devices(), channel_box_->input(),
      draft_check_->isChecked(), typed.empty() ? dms_token_ : typed, port, settings_);
  assets_.future_then(
      future, [this](const std::string& result) { on_end(result); },
      [this](const std::exception_ptr& error) { on_end("Update failed: " + error_text(error)); },
      [this](const ProgressUpdate& update) { on_progress(update); });
}

void UpdateFrame::append_status(const std::string& text) {
  // Messages pile up below the start text until `on_end` replaces the whole label.
  status_label_->setText(status_label_->text() + "\n" + QString::fromStdString(text));
}

void UpdateFrame::on_progress(const ProgressUpdate& update) {
  if (const auto* text = std::get_if<std::string>(&update)) {
    append_status(*text);
  } else if (const auto* fraction = std::get_if<double>(&update)) {
    // The text prints the raw fraction; only the bar value is clamped to 0 to 1000.
    std::cout << fmt::format("Firmware Update Progress {:4.1f}%", *fraction * 100.0) << std::endl;
    progress_bar_->setValue(static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * 1000));
  } else if (const auto* step = std::get_if<DeviceStep>(&update)) {
    // Each new device starts its bar from zero and names itself with its 1-based index.
    progress_bar_->setValue(0);
    progress_title_->setText(QString::fromStdString(fmt::format("Firmware update progress for {} (Device {}/{}):",
                                                                step->device.name, step->i, step->n)));
    progress_title_->show();
  } else if (const auto* message = std::get_if<DeviceMessage>(&update)) {
    device_table_->add_message(message->device, message->message);
  }
}

void UpdateFrame::on_end(const std::string& text) {
  update_button_->unsetCursor();
  update_button_->setEnabled(true);
  // The final text replaces the label, so the texts appended during the run disappear from it.
  status_label_->setText(QString::fromStdString(text));
  progress_title_->hide();
  progress_bar_->hide();
  progress_bar_->setValue(0);
}

// Only the update button follows `enable`; the text entries stay editable.
void UpdateFrame::_enable_gui(bool enable) { update_button_->setEnabled(enable); }

void UpdateFrame::stop_for_close() { settings_.stop->store(true); }

}  // namespace quarnel_firmware_api::device_gui

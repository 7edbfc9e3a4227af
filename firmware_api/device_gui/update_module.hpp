// The sample tool's Update tab (`UpdateFrame`): updates the selected sensors,
// one after another, to the firmware channel typed by the user, with the
// typed device management server token (or the window's token when the
// field is empty), without the checks and questions of an application's
// update tab. `sample_update_devices` is the work, without any widget.
//
// Per device: connect on the first dongle, read "/version", let
// `FirmwareUpdate::check_update_firmware` ask the server for an image and
// upload it. A request error, a connect error, another value error of one
// device (a sensor without bootloader, for instance) or an image the server
// could not generate for it is reported in its row and the next device
// follows; any other failure (the server's error statuses among them) ends
// the run. The token field hides what is typed.
//
// Threads: widgets and handlers on the GUI thread; the run on the job thread.
// Ownership: a child of the notebook.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "firmware_api/cloud/dms.hpp"
#include "firmware_api/device_gui/ble_device_widgets.hpp"
#include "firmware_api/device_gui/common.hpp"

namespace quarnel_firmware_api::device_gui {

inline constexpr const char* UPDATE_TAB_LABEL = "Update";
inline constexpr const char* UPDATE_COMPLETE = "Update complete";

// A label and a text entry of equal width.
class InputBox : public QFrame {
  Q_OBJECT
 public:
  InputBox(QWidget* parent, const std::string& label, const std::string& initial = "");
  std::string input() const;
  QLineEdit* entry() const { return entry_; }

 private:
  QLineEdit* entry_;
};

struct SampleUpdateSettings {
  DeviceSettings device_settings;
  // Set when the window closes: no further device is started (the one being
  // updated goes on to its end). Null: never set.
  std::shared_ptr<std::atomic<bool>> stop;
  RestClientSettings client_options;
  // The server's API root and time-outs; the token is chosen per run.
  DmsApiOptions dms_options;
};

// The run's closing line: "Update complete" when every device was updated or
// up to date, else what was not done ("Update finished: 1 of 2 devices not
// updated"; "Update stopped: ..." when the window closed first).
std::string sample_update_result(int devices, int not_updated, int not_started);

// The run (job thread): every device in order; `sample_update_result`.
std::string sample_update_devices(ProgressNotifier<>& notifier, const std::vector<BleDevicePtr>& devices,
                                  const std::string& channel, bool allow_draft, const std::string& dms_token,
                                  const std::string& adapter_port, const SampleUpdateSettings& settings);

class UpdateFrame : public TabFrame, public CloseGuard {
  Q_OBJECT
 public:
  // `dms_token` is the window's token (used when the field is empty),
  // `default_channel` the field's initial channel.
  UpdateFrame(QWidget* notebook, DeviceGuiAssets& assets, std::string dms_token, const std::string& default_channel,
              SampleUpdateSettings settings = {});

  // "Update devices".
  void update_cb();
  void _enable_gui(bool enable) override;
  // The window closes: the run starts no further device.
  void stop_for_close() override;

  InputBox* token_box() const { return token_box_; }
  InputBox* channel_box() const { return channel_box_; }
  QCheckBox* draft_check() const { return draft_check_; }
  QPushButton* update_button() const { return update_button_; }
  QLabel* status_label() const { return status_label_; }
  QLabel* progress_title() const { return progress_title_; }
  QProgressBar* progress_bar() const { return progress_bar_; }
  DeviceTable* device_table() const { return device_table_; }

 private:
  void on_progress(const ProgressUpdate& update);
  void on_end(const std::string& text);
  void append_status(const std::string& text);

  DeviceGuiAssets& assets_;
  std::string dms_token_;
  SampleUpdateSettings settings_;
  InputBox* token_box_;
  InputBox* channel_box_;
  QCheckBox* draft_check_;
  QPushButton* update_button_;
  QLabel* status_label_;
  DeviceTable* device_table_;
  QLabel* progress_title_;
  QProgressBar* progress_bar_;
};

}  // namespace quarnel_firmware_api::device_gui

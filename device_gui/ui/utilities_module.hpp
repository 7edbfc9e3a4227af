// The Utilities tab (`UtilitiesFrame`): the per-device service operations
// behind their buttons and the "Device state" list, and their progress: a
// status line, a progress title and bar, and the device table in which every
// selected device gets a row with its time-stamped message history. It hosts
// the utility actions (`UtilityHost`) and turns their notifications into log
// lines and table entries.
//
// Buttons: `UTILITY_BUTTONS` fixes every button's text and grid place;
// `button_handlers` in the source ties each to its operation (device info,
// subject info, HRM discovery and pairing, algorithm mode and advanced
// settings, DMS sync, set state).
//
// Threads: GUI thread only; the operations' jobs reach it through the GUI
// manager. Ownership: a child of the notebook; owns its operations. Building
// it fetches the firmware channel names from the device management server
// and fails when that fails.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "device_gui/ui/device_info.hpp"
#include "device_gui/ui/device_settings.hpp"
#include "device_gui/ui/hr_pairing.hpp"
#include "device_gui/ui/hr_scanning.hpp"
#include "device_gui/ui/main_window.hpp"
#include "device_gui/ui/set_status.hpp"
#include "device_gui/ui/sync_dms.hpp"
#include "device_gui/ui/user_settings.hpp"
#include "device_gui/ui/utility_action.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/device_gui/ble_device_widgets.hpp"
#include "firmware_api/device_gui/common.hpp"
#include "firmware_api/device_gui/custom_widgets.hpp"

namespace device_gui::ui {

inline constexpr const char* UTILITIES_TAB_LABEL = "Utilities";
inline constexpr int ROW_NAME_COLUMN_WIDTH_PX = 210;

// A button of the tab: its text, and its place in the button area (row,
// column), or in the state area beside the "Device state" list.
struct UtilityButton {
  std::string_view text;
  int row;
  int column;
  bool beside_state_list = false;
};

inline constexpr std::array<UtilityButton, 8> UTILITY_BUTTONS{{
    {"Get device info", 0, 0},
    {"Set subject info", 0, 1},
    {"Discover HRM", 0, 2},
    {"Pair HRM", 0, 3},
    {"Algorithm mode", 1, 0},
    {"Advanced settings", 1, 1},
    {"Sync from DMS", 1, 2},
    {"Set state", 0, 1, true},
}};

class UtilitiesFrame : public quarnel_firmware_api::device_gui::TabFrame, public UtilityHost {
  Q_OBJECT
 public:
  UtilitiesFrame(QWidget* notebook, MyDeviceGuiAssets& assets, std::string dms_token);

  void _enable_gui(bool enable) override;

  // UtilityHost.
  MyDeviceGuiAssets& _assets() override { return assets_; }
  QLabel* _label_update_title() override { return label_update_title_; }
  QProgressBar* _progressbar_update() override { return progressbar_update_; }
  quarnel_firmware_api::device_gui::DeviceTable* _device_table() override { return device_table_; }
  quarnel_firmware_api::device_gui::ComboBox* _combobox_dev_status() override { return combobox_dev_status_; }
  void _progress_cb(const quarnel_firmware_api::ProgressUpdate& update) override;
  const std::string& _dms_token() const override { return dms_token_; }
  QWidget* dialog_parent() override { return window(); }

  QLabel* _label_progressbar_title() const { return label_progressbar_title_; }
  // The button with that text, or null when it is not shown.
  QPushButton* button(std::string_view text) const;
  DeviceInfo& device_info() { return *device_info_; }

 private:
  MyDeviceGuiAssets& assets_;
  std::string dms_token_;
  std::unique_ptr<DeviceInfo> device_info_;
  std::unique_ptr<SetStatus> set_status_;
  std::unique_ptr<SyncDms> sync_dms_;
  std::unique_ptr<UserSettings> user_settings_;
  std::unique_ptr<DeviceSettings> device_settings_;
  std::unique_ptr<HrScanning> hr_scanning_;
  std::unique_ptr<HrPairing> hr_pairing_;

  quarnel_firmware_api::device_gui::ComboBox* combobox_dev_status_;
  std::map<std::string, QPushButton*, std::less<>> buttons_;
  QLabel* label_update_title_;
  quarnel_firmware_api::device_gui::DeviceTable* device_table_;
  QLabel* label_progressbar_title_;
  QProgressBar* progressbar_update_;
};

}  // namespace device_gui::ui

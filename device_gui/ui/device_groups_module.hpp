// The Device groups tab (`DeviceGroupsFrame`): gives a name to the scan
// panel's current selection, selects a named group again with one click and
// deletes names. The groups live in the groups file (ops/groups_file.hpp),
// read once when the tab is built and rewritten after every "Save" and
// "Delete"; the tab talks to no device.
//
// A broken groups file fails the construction (and so the program start)
// with `GroupsFileError`. A file that exists but cannot be read gives no
// groups and is then never overwritten (the groups in it would be lost):
// the tab says so below its row (`read_error_notice`) and saving logs an
// error instead. A failed write is logged; the user is not
// told, and the groups in memory stay changed.
//
// Threads: GUI thread only. Ownership: a child of the notebook; owns its
// group map.
#pragma once

#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <optional>
#include <string>

#include "device_gui/ops/groups_file.hpp"
#include "device_gui/ui/main_window.hpp"
#include "firmware_api/device_gui/custom_widgets.hpp"

namespace device_gui::ui {

inline constexpr const char* DEVICE_GROUPS_TAB_LABEL = "Device groups";

// "groups.cfg could not be read: <reason>. Changes are not saved until it is fixed."
std::string read_error_notice(const std::string& file_name, const std::string& reason);

class DeviceGroupsFrame : public quarnel_firmware_api::device_gui::TabFrame {
  Q_OBJECT
 public:
  // Reads the groups file (`config_path`, by default "groups.cfg" in the
  // per-user data directory).
  DeviceGroupsFrame(QWidget* notebook, MyDeviceGuiAssets& assets,
                    std::optional<std::filesystem::path> config_path = std::nullopt);

  // The buttons "Save", "Load" and "Delete".
  void save_group();
  void load_group();
  void delete_group();
  // The buttons and the field.
  void _enable_gui(bool enable) override;

  // Reads the file: the groups (empty for a missing or unreadable file) and
  // whether it could not be read. Raises GroupsFileError for a broken file.
  static ops::GroupsRead _load_init_config(const std::filesystem::path& config_path);
  // Writes the groups (atomically) and logs; false when writing failed or
  // was refused because the file could not be read at start.
  bool _save_config(const ops::GroupMap& groups, const std::filesystem::path& config_path);

  const ops::GroupMap& groups() const { return groups_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  quarnel_firmware_api::device_gui::ComboBox* combobox_group() const { return combobox_group_; }
  QPushButton* save_button() const { return save_button_; }
  QPushButton* load_button() const { return load_button_; }
  QPushButton* delete_button() const { return delete_button_; }
  // Shown only when the file could not be read at start.
  QLabel* label_read_error() const { return label_read_error_; }
  // What the last "Save" or "Delete" did (empty before the first).
  QLabel* label_result() const { return label_result_; }

 private:
  // The field's list: the group names in map order, one empty entry when none.
  void refresh_names();

  MyDeviceGuiAssets& assets_;
  std::filesystem::path config_path_;
  ops::GroupMap groups_;
  std::optional<std::string> read_error_;
  quarnel_firmware_api::device_gui::ComboBox* combobox_group_;
  QPushButton* save_button_;
  QPushButton* load_button_;
  QPushButton* delete_button_;
  QLabel* label_read_error_;
  QLabel* label_result_;
};

}  // namespace device_gui::ui

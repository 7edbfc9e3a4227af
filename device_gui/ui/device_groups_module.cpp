/*
 * Keeps named device groups for the Device groups tab. The constructor reads the groups file once
 * through _load_init_config. Each Save or Delete changes the in-memory map first and then rewrites
 * the whole file through _save_config. read_error_ is set at construction and never cleared here,
 * and while set it makes every _save_config refuse, so an unreadable file is not overwritten
 * during the session. Load only changes the scan panel's selection, matching group members to
 * scanned devices by address, and all three buttons take the group name from the combo box's text.
 */
#include "device_gui/ui/device_groups_module.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "firmware_api/core/log.hpp"

namespace device_gui::ui {

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;
namespace log = quarnel_firmware_api::log;

namespace {

QPushButton* make_button(const char* text, QWidget* parent) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setStyleSheet(QStringLiteral("padding: 4px;"));
  return button;
}

}  // namespace

// Plain concatenation: for "g.cfg" and "access denied" it gives "g.cfg could not be read: access
// denied. Changes are not saved until it is fixed."
std::string read_error_notice(const std::string& file_name, const std::string& reason) {
  return file_name + " could not be read: " + reason + ". Changes are not saved until it is fixed.";
}

// The file is read before any widget exists, so read_error_ is known before any save can be asked
// for; without a path the default groups path is used.
DeviceGroupsFrame::DeviceGroupsFrame(QWidget* notebook, MyDeviceGuiAssets& assets,
                                     std::optional<std::filesystem::path> config_path)
    : TabFrame(notebook), assets_(assets), config_path_(config_path ? *config_path : ops::default_groups_path()) {
  setObjectName("device_groups_frame");
  auto read = _load_init_config(config_path_);
  groups_ = std::move(read.groups);
  read_error_ = std::move(read.read_error);
  const auto read_reason = std::move(read.read_reason);

  auto* outer = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 5, 0, 5);
  combobox_group_ = new qfa_gui::ComboBox(this, "Group");
  combobox_group_->setContentsMargins(0, 5, 0, 0);
  row->addWidget(combobox_group_, 2);
  save_button_ = make_button("Save", this);
  load_button_ = make_button("Load", this);
  delete_button_ = make_button("Delete", this);
  row->addWidget(save_button_);
  row->addWidget(load_button_);
  row->addWidget(delete_button_);
  outer->addLayout(row);
  // Saving is refused for the whole session (writing would destroy the
  // groups in the file): the user learns it here once, not from the log.
  label_read_error_ = new QLabel(this);
  label_read_error_->setObjectName("label_read_error");
  label_read_error_->setWordWrap(true);
  // The notice prefers the read's own reason and falls back to the error text when there is none.
  if (read_error_) {
    label_read_error_->setText(QString::fromStdString(
        read_error_notice(config_path_.filename().string(), read_reason.value_or(*read_error_))));
  } else {
    label_read_error_->hide();
  }
  outer->addWidget(label_read_error_);
  // A save or a delete is confirmed (or its failure told) where it was made.
  label_result_ = new QLabel(this);
  label_result_->setObjectName("label_result");
  label_result_->setWordWrap(true);
  label_result_->setTextFormat(Qt::PlainText);  // group names are typed text
  outer->addWidget(label_result_);
  outer->addStretch(1);

  refresh_names();
  // The list is filled but the field starts empty, so no group is preselected and a Save, Load or
  // Delete before typing or choosing a name does nothing.
  combobox_group_->combobox()->setEditText(QString());

  connect(save_button_, &QPushButton::clicked, this, [this] { save_group(); });
  connect(load_button_, &QPushButton::clicked, this, [this] { load_group(); });
  connect(delete_button_, &QPushButton::clicked, this, [this] { delete_group(); });
}

// Static, so it depends only on the path; a read error is logged and returned, not thrown, and the
// group count is logged whatever the outcome.
ops::GroupsRead DeviceGroupsFrame::_load_init_config(const std::filesystem::path& config_path) {
  auto read = ops::read_groups_file(config_path);
  const auto logger = log::root();
  if (read.read_error) {
    logger->error("device_groups_module: {}; the groups in it are not used and the file is not overwritten",
                  *read.read_error);
  }
  logger->info("device_groups_module: loaded {} groups from file {}", read.groups.size(), config_path.string());
  logger->debug("device_groups_module: groups {}", read.groups.describe());
  return read;
}

bool DeviceGroupsFrame::_save_config(const ops::GroupMap& groups, const std::filesystem::path& config_path) {
  const auto logger = log::root();
  if (read_error_) {
    logger->error("device_groups_module: groups not saved: {} could not be read at start", config_path.string());
    return false;
  }
  // Any exception from the write is caught here, logged with the current exception and turned into
  // false, so callers only ever see a boolean.
  try {
    ops::write_groups_file(config_path, groups);
  } catch (const std::exception& e) {
    log::log_error(logger, spdlog::level::err, std::string("device_groups_module: cannot save groups: ") + e.what(),
                   std::current_exception(), log::is_debug());
    return false;
  }
  logger->debug("device_groups_module: saved groups {} to file {}", groups.describe(), config_path.string());
  return true;
}

void DeviceGroupsFrame::refresh_names() {
  auto names = groups_.names();
  // With no groups the list gets one empty entry rather than none.
  if (names.empty()) names.emplace_back();
  combobox_group_->set_values(names);
}

void DeviceGroupsFrame::save_group() {
  const auto name = combobox_group_->input();
  if (name.empty()) return;
  std::vector<std::string> members;
  // Members are the addresses of the selected devices; an empty selection still saves a group,
  // reported as "0 device(s)".
  for (const auto& device : assets_.get_selected_devices()) members.push_back(device->address());
  const auto count = members.size();
  groups_.set(name, std::move(members));
  combobox_group_->add_entry(name);
  // The map is already changed, so a failed write leaves the group in memory and in the list while
  // the file keeps its old contents.
  const bool saved = _save_config(groups_, config_path_);
  label_result_->setText(
      saved ? QStringLiteral("Group '%1' saved with %2 device(s).").arg(QString::fromStdString(name)).arg(count)
            : QStringLiteral("Group '%1' could not be saved to %2.")
                  .arg(QString::fromStdString(name), QString::fromStdString(config_path_.string())));
}

void DeviceGroupsFrame::load_group() {
  const auto name = combobox_group_->input();
  const auto* members = name.empty() ? nullptr : groups_.find(name);
  if (!members) return;
  std::vector<int> indexes;
  const auto scanned = assets_.scanned_devices();
  // Positions refer to the scan list, in its order: with scanned [A, B, C] and group {C, A} the
  // selection is [0, 2]; members not currently scanned are skipped silently.
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    if (std::find(members->begin(), members->end(), scanned[i]->address()) != members->end()) {
      indexes.push_back(static_cast<int>(i));
    }
  }
  assets_.set_device_selection(indexes);
  log::root()->info("device_groups_module: loaded device selection '{}'", name);
}

void DeviceGroupsFrame::delete_group() {
  const auto name = combobox_group_->input();
  // An unknown name makes erase return false, so nothing is written and the result label keeps its
  // text.
  if (name.empty() || !groups_.erase(name)) return;
  // The list is refreshed before writing, so the name disappears even when the write then fails.
  refresh_names();
  const bool saved = _save_config(groups_, config_path_);
  label_result_->setText(
      saved ? QStringLiteral("Group '%1' deleted.").arg(QString::fromStdString(name))
            : QStringLiteral("Group '%1' deleted here, but %2 could not be written.")
                  .arg(QString::fromStdString(name), QString::fromStdString(config_path_.string())));
}

void DeviceGroupsFrame::_enable_gui(bool enable) {
  save_button_->setEnabled(enable);
  load_button_->setEnabled(enable);
  delete_button_->setEnabled(enable);
  combobox_group_->set_state(enable ? qfa_gui::FieldState::normal : qfa_gui::FieldState::disabled);
}

}  // namespace device_gui::ui

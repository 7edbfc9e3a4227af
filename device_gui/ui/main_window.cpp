#include "device_gui/ui/main_window.hpp"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QIcon>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>

#include "device_gui/ui/plot_view.hpp"
#include "device_gui/ui/preferences_dialog.hpp"
#include "firmware_api/device_gui/custom_widgets.hpp"
#include "firmware_api/core/errors.hpp"

namespace qfa = quarnel_firmware_api;

// Resources of a static library must be registered by name, at global scope.
static void init_velmora_resources() { Q_INIT_RESOURCE(velmora_resources); }

namespace device_gui::ui {

namespace {

// The root window: turns the window manager's close request into a call of
// the window's handler, which decides when the window goes.
class RootWindow : public QWidget {
 public:
  std::function<void()> on_close_request;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (!on_close_request) {
      event->accept();
      return;
    }
    event->ignore();
    on_close_request();
  }
};

// File names are often longer than the dialog's column: each shows whole
// on hover.
class WholeNameTips : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    if (role == Qt::ToolTipRole && index.column() == 0) {
      return qfa_gui::plain_tooltip(QIdentityProxyModel::data(index, Qt::DisplayRole).toString());
    }
    return QIdentityProxyModel::data(index, role);
  }
};

}  // namespace

QFileDialog* new_view_file_dialog(QWidget* parent) {
  const QString downloads = QDir::homePath() + "/Documents/Dovrana_Velmora";
  auto* dialog = new QFileDialog(parent, QStringLiteral("View recording"),
                                 QDir(downloads).exists() ? downloads : QDir::homePath(),
                                 QStringLiteral("Recordings (*.csv);;All files (*)"));
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Used by the toolkit's own dialog; a system dialog shows names its way.
  dialog->setProxyModel(new WholeNameTips(dialog));
  return dialog;
}

std::string packaged_resource_dir() {
  static const bool registered = (init_velmora_resources(), true);
  (void)registered;
  const QString dir = QStringLiteral(":/velmora/resources");
  return QDir(dir).exists() ? dir.toStdString() : std::string{};
}

MyDeviceGuiAssets::MyDeviceGuiAssets(qfa_gui::GuiManager& gui_manager, SelectedDevicesCb selected_devices_cb,
                                     StopScanningCb stop_scanning_cb, EnableCb enable_devicegui,
                                     SetSelectionCb set_device_selection, ScannedDevicesCb scanned_devices,
                                     const std::optional<qfa::DeviceSettings>& device_settings,
                                     const qfa::PortLister& list_ports)
    : DeviceGuiAssets(gui_manager, std::move(selected_devices_cb), std::move(stop_scanning_cb), device_settings,
                      list_ports),
      enable_devicegui_(std::move(enable_devicegui)),
      set_device_selection_(std::move(set_device_selection)),
      scanned_devices_(std::move(scanned_devices)),
      ble_work_executor_(list_ports ? std::make_unique<ops::BleWorkExecutor>(list_ports)
                                    : std::make_unique<ops::BleWorkExecutor>()) {}

MyDeviceGuiAssets::~MyDeviceGuiAssets() {
  // The job thread's scan loop uses the BLE pool: it must end first.
  stop_job_thread();
}

DeviceGui::DeviceGui(const std::string& title, const ScanPanelFactory& scan_frame,
                     const std::vector<TabDefinition>& tab_frames,
                     const std::optional<qfa::DeviceSettings>& device_settings, const qfa::PortLister& list_ports) {
  auto root = std::make_unique<RootWindow>();
  if (const auto dir = packaged_resource_dir(); !dir.empty()) {
    const QString path = QDir(QString::fromStdString(dir)).filePath(ICON_FILE);
    QIcon icon(path);
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
      throw qfa::IOError("Cannot load the window icon " + path.toStdString());
    }
    root->setWindowIcon(icon);
  }
  auto* layout = lay_out_root(*root, title, WINDOW_WIDTH, WINDOW_HEIGHT);
  layout->setRowStretch(1, 1);

  gui_manager_ = new qfa_gui::GuiManager(root.get());
  assets_ = std::make_unique<MyDeviceGuiAssets>(
      *gui_manager_, [this] { return _selected_devices_cb(); }, [this] { _stop_scanning_cb(); },
      [this](bool enable) { _enable_devicegui(enable); },
      [this](const std::vector<int>& indexes) { set_device_selection(indexes); }, [this] { return scanned_devices(); },
      device_settings, list_ports);

  scan_frame_ = scan_frame(root.get(), assets());
  root->on_close_request = [this] { _on_closing(); };

  try {
    add_tabs(*root, tab_frames, assets());
  } catch (...) {
    // The scan panel's first scan already runs on the job thread, which the
    // assets join when they go: the loop must be told to end first.
    stop_background_work();
    throw;
  }
  // Every tab label stays in sight: without scroll arrows or shortened
  // labels the tab bar's whole width is part of the window's minimum. A
  // header is 88 px wide with its 10 px margins, so the six fit at the
  // initial width.
  place_panels(*layout, 68);
  notebook_->tabBar()->setUsesScrollButtons(false);
  notebook_->tabBar()->setElideMode(Qt::ElideNone);
  // The data viewer for recording files already on disk. In a menu, it takes
  // no room from the tab bar.
  auto* menus = new QMenuBar(root.get());
  menus->setObjectName("menu_bar");
  auto* file_menu = menus->addMenu(QStringLiteral("&File"));
  auto* view_file = file_menu->addAction(QStringLiteral("View file..."));
  view_file->setObjectName("view_file");
  view_file->setShortcut(QKeySequence::Open);
  QObject::connect(view_file, &QAction::triggered, root.get(), [parent = root.get()] {
    const std::unique_ptr<QFileDialog> dialog(new_view_file_dialog(parent));
    if (dialog->exec() != QDialog::Accepted) return;
    const auto paths = dialog->selectedFiles();
    if (!paths.isEmpty()) open_viewer_windows(paths, parent);
  });
  auto* preferences = file_menu->addAction(QStringLiteral("Preferences..."));
  preferences->setObjectName("preferences");
  QObject::connect(preferences, &QAction::triggered, root.get(), [parent = root.get()] {
    PreferencesDialog dialog(parent);
    dialog.exec();
  });
  layout->setMenuBar(menus);
  // The smallest size at which every control keeps its room: the layouts'
  // minimum width, and the height that wrapped texts need at that width (a
  // top-level layout does not account for that by itself).
  layout->activate();
  const int min_width = layout->totalMinimumSize().width();
  root->setMinimumSize(min_width, std::max(layout->totalMinimumSize().height(),
                                           layout->totalMinimumHeightForWidth(min_width)));
  root_ = root.release();
}

DeviceGui::~DeviceGui() { stop_background_work(); }

void DeviceGui::stop_background_work() {
  if (scan_frame_) {
    scan_frame_->_scan_stopped_ext_cb = [] {};
    scan_frame_->scan_stop_cb();
  }
  // Ends the scan loop (after its pass) and any job before the pool goes.
  assets_.reset();
}

void DeviceGui::set_device_selection(const std::vector<int>& indexes) {
  scan_frame_->label_num_selected()->setText(QStringLiteral("Devices selected: %1").arg(indexes.size()));
  scan_frame_->_list_devices()->set_selection(indexes);
}

qfa_gui::DeviceList DeviceGui::scanned_devices() const {
  qfa_gui::DeviceList out;
  for (const auto& data : scan_frame_->_list_devices()->item_data()) {
    if (const auto* device = std::any_cast<qfa::BleDevicePtr>(&data)) out.push_back(*device);
  }
  return out;
}

void DeviceGui::_enable_devicegui(bool enable) {
  scan_frame_->_enable_gui(enable);
  for (auto* tab : tab_frames_) tab->_enable_gui(enable);
}

void DeviceGui::_on_closing() {
  std::vector<CloseGuard*> guards;
  QString question;
  for (auto* tab : tab_frames_) {
    auto* guard = dynamic_cast<CloseGuard*>(tab);
    if (!guard) continue;
    guards.push_back(guard);
    if (question.isEmpty()) question = guard->close_question();
  }
  if (!question.isEmpty()) {
    // A sensor half-way through its update must not lose its window unasked.
    const auto answer = QMessageBox::question(root_, QString::fromUtf8(CLOSE_QUESTION_TITLE), question,
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes || !root_) return;
  }
  // Nobody would see the rest of a run: the sensors not started are left
  // alone, and the teardown waits only for the current step.
  for (auto* guard : guards) guard->stop_for_close();
  // Deferred: the panel calls this from its own completion handler.
  scan_frame_->_scan_stopped_ext_cb = [root = root_] {
    if (root) root->deleteLater();
  };
  _stop_scanning_cb();
}

}  // namespace device_gui::ui

#include "firmware_api/device_gui/window.hpp"

#include <QEventLoop>
#include <QGridLayout>
#include <QTabBar>
#include <QTabWidget>

namespace quarnel_firmware_api::device_gui {

DeviceGui::DeviceGui(const std::string& title, const GenericScanPanelFactory& scan_frame,
                     const std::vector<GenericTabDefinition>& tab_frames,
                     const std::optional<DeviceSettings>& device_settings, PortLister list_ports) {
  auto root = std::make_unique<QWidget>();
  // The toolkit's close: the window goes, which ends `mainloop`.
  root->setAttribute(Qt::WA_DeleteOnClose);
  root->setWindowTitle(QString::fromStdString(title));
  root->resize(GENERIC_WINDOW_WIDTH, GENERIC_WINDOW_HEIGHT);
  auto* layout = new QGridLayout(root.get());
  layout->setColumnStretch(0, 1);

  gui_manager_ = new GuiManager(root.get());
  assets_ = std::make_unique<DeviceGuiAssets>(
      *gui_manager_, [this] { return _selected_devices_cb(); }, [this] { _stop_scanning_cb(); }, device_settings,
      std::move(list_ports));
  try {
    scan_frame_ = scan_frame(root.get(), *assets_);
    notebook_ = new QTabWidget(root.get());
    for (const auto& tab : tab_frames) {
      auto* frame = tab.make(notebook_, *assets_);
      tab_frames_.push_back(frame);
      notebook_->addTab(frame, QString::fromStdString(tab.label));
    }
  } catch (...) {
    stop_background_work();
    throw;
  }
  layout->addWidget(scan_frame_, 0, 0);
  layout->addWidget(notebook_, 1, 0);
  notebook_->setTabPosition(QTabWidget::North);
  notebook_->tabBar()->setExpanding(false);
  notebook_->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 2px 10px; min-width: 100px; }"));
  root_ = root.release();
}

DeviceGui::~DeviceGui() {
  stop_background_work();
  delete root_.data();
}

void DeviceGui::stop_background_work() {
  if (scan_frame_) scan_frame_->scan_stop_cb();
  // Waits for the end of the current scan pass and of any job.
  assets_.reset();
}

void DeviceGui::mainloop() {
  if (!root_) return;
  QEventLoop loop;
  QObject::connect(root_, &QObject::destroyed, &loop, &QEventLoop::quit);
  root_->show();
  loop.exec();
}

DeviceList DeviceGui::_selected_devices_cb() const { return scan_frame_ ? scan_frame_->selected_devices_cb() : DeviceList{}; }

void DeviceGui::_stop_scanning_cb() {
  if (scan_frame_) scan_frame_->scan_stop_cb();
}

}  // namespace quarnel_firmware_api::device_gui

#include "firmware_api/device_gui/window.hpp"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGridLayout>
#include <QTabBar>
#include <QTabWidget>

namespace quarnel_firmware_api::device_gui {

// ---------------------------------------------------------------------------
// What every device window is

DeviceWindowBase::~DeviceWindowBase() { delete root_.data(); }

QGridLayout* DeviceWindowBase::lay_out_root(QWidget& root, const std::string& title, int width, int height) {
  root.setWindowTitle(QString::fromStdString(title));
  root.resize(width, height);
  auto* layout = new QGridLayout(&root);
  layout->setColumnStretch(0, 1);
  return layout;
}

QTabWidget* DeviceWindowBase::new_notebook(QWidget& root) {
  notebook_ = new QTabWidget(&root);
  return notebook_;
}

void DeviceWindowBase::add_tab(TabFrame* frame, const std::string& label) {
  tab_frames_.push_back(frame);
  notebook_->addTab(frame, QString::fromStdString(label));
}

void DeviceWindowBase::place_panels(QGridLayout& layout, int tab_min_width) {
  layout.addWidget(scan_frame_, 0, 0);
  layout.addWidget(notebook_, 1, 0);
  notebook_->setTabPosition(QTabWidget::North);
  notebook_->tabBar()->setExpanding(false);
  notebook_->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 2px 10px; min-width: %1px; }").arg(tab_min_width));
}

void DeviceWindowBase::mainloop() {
  if (!root_) return;
  QEventLoop loop;
  QObject::connect(root_, &QObject::destroyed, &loop, &QEventLoop::quit);
  root_->show();
  loop.exec();
}

DeviceList DeviceWindowBase::_selected_devices_cb() const {
  return scan_frame_ ? scan_frame_->selected_devices_cb() : DeviceList{};
}

void DeviceWindowBase::_stop_scanning_cb() {
  if (scan_frame_) scan_frame_->scan_stop_cb();
}

// ---------------------------------------------------------------------------
// The library's generic window

namespace {

// The root window: the toolkit's close, after the window's own handler.
class GenericRootWindow : public QWidget {
 public:
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (on_close) on_close();
    event->accept();
  }
};

}  // namespace

DeviceGui::DeviceGui(const std::string& title, const GenericScanPanelFactory& scan_frame,
                     const std::vector<GenericTabDefinition>& tab_frames,
                     const std::optional<DeviceSettings>& device_settings, PortLister list_ports) {
  auto root = std::make_unique<GenericRootWindow>();
  // The toolkit's close: the window goes, which ends `mainloop`.
  root->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = lay_out_root(*root, title, GENERIC_WINDOW_WIDTH, GENERIC_WINDOW_HEIGHT);

  gui_manager_ = new GuiManager(root.get());
  assets_ = std::make_unique<DeviceGuiAssets>(
      *gui_manager_, [this] { return _selected_devices_cb(); }, [this] { _stop_scanning_cb(); }, device_settings,
      std::move(list_ports));
  try {
    scan_frame_ = scan_frame(root.get(), *assets_);
    add_tabs(*root, tab_frames, *assets_);
  } catch (...) {
    // The root window is not yet `root_`: its tabs are stopped here.
    stop_for_close();
    stop_background_work();
    throw;
  }
  place_panels(*layout, 100);
  root->on_close = [this] { stop_for_close(); };
  root_ = root.release();
}

void DeviceGui::stop_for_close() {
  // Nobody would see the rest of a run once the window is gone, and the
  // teardown waits for the job thread: the running job stops at its next
  // safe point and starts no further sensor.
  for (auto* tab : tab_frames_) {
    if (auto* guard = dynamic_cast<CloseGuard*>(tab)) guard->stop_for_close();
  }
  if (scan_frame_) scan_frame_->scan_stop_cb();
}

DeviceGui::~DeviceGui() { stop_background_work(); }

void DeviceGui::stop_background_work() {
  // A window torn down without a close request (a failed construction, or
  // the owner letting it go) stops its jobs the same way.
  if (root_) stop_for_close();
  // Waits for the end of the current scan pass and of any job.
  assets_.reset();
}

}  // namespace quarnel_firmware_api::device_gui

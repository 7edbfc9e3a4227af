#include "firmware_api/device_gui/gui_manager.hpp"

#include <QMessageBox>

#include "firmware_api/log.hpp"

namespace quarnel_firmware_api::device_gui {
namespace {

log::Logger logger() { return log::get("quarnel_firmware_api.device_gui.gui_manager"); }

}  // namespace

GuiManager::GuiManager(QObject* root, std::chrono::milliseconds poll_interval)
    : QObject(root), poll_interval_(poll_interval) {
  setObjectName("gui_manager");
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &GuiManager::poll);
  timer_.start(poll_interval_);
}

GuiManager::~GuiManager() { *alive_ = false; }

void GuiManager::enqueue_work_item(WorkItem item) {
  std::lock_guard lock(mutex_);
  if (!open_) throw GuiManagerError("Cannot enqueue work to closed GUI manager");
  queue_.push(std::move(item));
}

bool GuiManager::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void GuiManager::run_pending() {
  const auto alive = alive_;
  while (auto item = queue_.try_pop()) {
    try {
      (*item)();
    } catch (...) {
      auto error = std::current_exception();
      log::log_error(logger(), spdlog::level::err, error_text(error), error);
    }
    if (!*alive) return;
  }
}

void GuiManager::poll() {
  const auto alive = alive_;
  run_pending();
  if (*alive) timer_.start(poll_interval_);
}

void GuiManager::shutdown() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  run_pending();
}

bool ask_yes_no(GuiManager& manager, QWidget* parent, const QString& title, const QString& question) {
  return run_on_gui_thread(manager, [parent, title, question] {
    return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  });
}

}  // namespace quarnel_firmware_api::device_gui

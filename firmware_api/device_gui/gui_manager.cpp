/*
 * Runs the GUI-thread side of the work queue: a single-shot timer calls poll, which drains the
 * shared handle's queue and only then restarts the timer. Shutdown and destruction close the
 * handle first, so later posts are refused or dropped.
 */
#include "firmware_api/device_gui/gui_manager.hpp"

#include <QMessageBox>

#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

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

bool GuiHandle::try_enqueue(WorkItem item) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  queue_.push(std::move(item));
  return true;
}

void GuiHandle::enqueue(WorkItem item) {
  if (!try_enqueue(std::move(item))) throw GuiManagerError("Cannot enqueue work to closed GUI manager");
}

bool GuiHandle::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void GuiHandle::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

GuiManager::~GuiManager() {
  *alive_ = false;
  core_->close();
  // Dropping the items breaks the promises of workers waiting in
  // `run_on_gui_thread`, so they wake up.
  while (core_->queue_.try_pop()) {
  }
}

void GuiManager::enqueue_work_item(WorkItem item) { core_->enqueue(std::move(item)); }

bool GuiManager::is_open() const { return core_->is_open(); }

void GuiManager::run_pending() {
  // Local copies keep the flag and the handle alive if an item destroys the manager; checking the
  // flag then stops the loop before any member is touched.
  const auto alive = alive_;
  const auto core = core_;
  while (auto item = core->queue_.try_pop()) {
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
  // Copied before running items, since run_pending may destroy this manager and timer_ with it.
  const auto alive = alive_;
  run_pending();
  if (*alive) timer_.start(poll_interval_);
}

void GuiManager::shutdown() {
  // Closing first means no item can be added while the remaining ones run.
  core_->close();
  run_pending();
}

bool ask_yes_no(const std::shared_ptr<GuiHandle>& gui, QWidget* parent, const QString& title,
                const QString& question) {
  return run_on_gui_thread(gui, [parent, title, question] {
    return QMessageBox::question(parent, title, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  });
}

}  // namespace quarnel_firmware_api::device_gui

// Message boxes of the window under test, watched and answered from a timer
// (timers keep firing inside a box's own event loop, so a modal box is seen
// while it waits).
//
// Header-only, for GUI test programs. Threads: the test's thread, which is
// the GUI thread.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// Every visible top-level message box, its text kept in the order the boxes
// appeared; several may be open at once. Answers every box with
// `answer_all` when set, else the boxes whose text is `text` with `button`.
class BoxWatcher {
 public:
  BoxWatcher() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (auto* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible()) continue;
        const auto box_text = box->text().toStdString();
        if (std::find(seen_.begin(), seen_.end(), box) == seen_.end()) {
          seen_.push_back(box);
          texts.push_back(box_text);
        }
        if (!answer_all && text && box_text == *text) box->button(button)->click();
      }
      if (answer_all) {
        for (auto& box : seen_)
          if (box && box->isVisible()) box->button(*answer_all)->click();
      }
    });
    timer_.start();
  }
  // Boxes still open, oldest first.
  std::vector<QMessageBox*> open() const {
    std::vector<QMessageBox*> out;
    for (const auto& box : seen_)
      if (box && box->isVisible()) out.push_back(box.data());
    return out;
  }
  std::optional<QMessageBox::StandardButton> answer_all;
  std::optional<std::string> text;
  QMessageBox::StandardButton button = QMessageBox::No;
  std::vector<std::string> texts;

 private:
  QTimer timer_;
  std::vector<QPointer<QMessageBox>> seen_;
};

// Answers the active modal message box with a click on `button` and keeps
// "title: text", whether "No" was its default button ("No" or "other") and
// its icon.
class ModalBoxAnswerer {
 public:
  explicit ModalBoxAnswerer(QMessageBox::StandardButton button = QMessageBox::Ok) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this, button] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      texts.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
      defaults.push_back(box->defaultButton() == box->button(QMessageBox::No) ? "No" : "other");
      icons.push_back(box->icon());
      QTest::mouseClick(box->button(button), Qt::LeftButton);
    });
    timer_.start();
  }
  std::vector<std::string> texts;
  std::vector<std::string> defaults;
  std::vector<QMessageBox::Icon> icons;

 private:
  QTimer timer_;
};

}  // namespace velmora::test

// The box velmora shows without a working dongle, on the offscreen platform:
// the failure's line first, the self-check lines under it, and its three
// ways on (the data viewer through the file dialog, the simulated world, or
// closing).
#include "device_gui/ui/no_dongle_box.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/qt_app.hpp"

namespace ops = device_gui::ops;
namespace ui = device_gui::ui;
namespace fs = std::filesystem;

namespace {

// The box's text is expected to start with this exact string, followed by a blank line and then
// the check lines.
const std::string kFailure = "BleDongleError: No BLE dongle found. Plug in a BLE dongle.";
// One FAIL line with a hint and one OK line with an empty hint; the first test expects "fail:
// message — hint" for the first and plain "ok: message" for the second.
const std::vector<ops::CheckLine> kChecks = {
    {"dongles", ops::CheckLevel::FAIL, "no BLED112 dongle found (USB id 2458:0001)", "plug a dongle in"},
    {"time_zone", ops::CheckLevel::OK, "CSV files carry the time zone UTC", ""},
};

// Runs `act` on the box once it is open (and on what it opens after), from a
// timer that keeps firing inside the modal loops.
ui::NoDongleAnswer answer_with(const std::function<bool()>& act) {
  // The timer lives on this stack frame, which lasts the whole modal call below, so it keeps
  // firing for as long as the box or anything it opens is up.
  QTimer timer;
  timer.setInterval(10);
  bool done = false;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // `act` returns false until it finds what it waits for; once it has returned true, later
    // timeouts do nothing, so the next box is not touched too.
    if (!done) done = act();
  });
  timer.start();
  // Blocks in the box's modal loop until a button or key ends it; the timer above is what answers.
  return ui::ask_without_dongle(kFailure, kChecks);
}

// Null while no modal widget is up or the modal widget is not a message box, for example before
// the box appears or while the file dialog is open.
QMessageBox* open_box() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

// Matches the button text exactly; returns null when no button has that text.
QAbstractButton* button(QMessageBox* box, const QString& text) {
  for (auto* b : box->buttons()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

TEST(NoDongleBox, TheFailureLineComesFirstThenTheChecksAndItsButtons) {
  velmora::test::qt_app();
  std::string text;
  std::vector<QString> buttons;
  const auto answer = answer_with([&] {
    auto* box = open_box();
    if (!box) return false;
    text = box->text().toStdString();
    EXPECT_EQ(box->windowTitle(), "Error");
    for (auto* b : box->buttons()) buttons.push_back(b->text());
    // Clicking Close ends the modal loop, so `answer_with` returns.
    QTest::mouseClick(button(box, ui::CLOSE_BUTTON), Qt::LeftButton);
    return true;
  });
  EXPECT_EQ(answer.choice, ui::NoDongleChoice::CLOSE);
  EXPECT_EQ(text, kFailure +
                      "\n\nfail: no BLED112 dongle found (USB id 2458:0001) \u2014 plug a dongle in"
                      "\nok: CSV files carry the time zone UTC");
  // Exactly three buttons; their order is not checked, only that each name is there.
  EXPECT_EQ(buttons.size(), 3u);
  for (const auto& name : {ui::OPEN_RECORDING_BUTTON, ui::SIMULATE_BUTTON, ui::CLOSE_BUTTON}) {
    EXPECT_NE(std::find(buttons.begin(), buttons.end(), name), buttons.end()) << name.toStdString();
  }
}

TEST(NoDongleBox, EscapeClosesAndTheSimulatedWorldIsAChoice) {
  velmora::test::qt_app();
  auto answer = answer_with([] {
    auto* box = open_box();
    if (!box) return false;
    // Escape is expected to give the same answer as the Close button.
    QTest::keyClick(box, Qt::Key_Escape);
    return true;
  });
  EXPECT_EQ(answer.choice, ui::NoDongleChoice::CLOSE);

  answer = answer_with([] {
    auto* box = open_box();
    if (!box) return false;
    QTest::mouseClick(button(box, ui::SIMULATE_BUTTON), Qt::LeftButton);
    return true;
  });
  EXPECT_EQ(answer.choice, ui::NoDongleChoice::SIMULATE);
}

TEST(NoDongleBox, OpeningARecordingAsksForTheFilesInAFileDialog) {
  velmora::test::qt_app();
  // The process id in the name keeps parallel runs of the test from sharing one file.
  const auto file = fs::temp_directory_path() / ("velmora_no_dongle_" + std::to_string(::getpid()) + ".csv");
  std::ofstream(file) << "sep=,\r\n";
  // Both choosing and cancelling are expected to report OPEN_RECORDING; only the file list
  // differs.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "chosen" : "cancelled");
    bool clicked = false;
    const auto answer = answer_with([&] {
      // Two phases on one timer: first click the button and return false so the timer keeps
      // firing, then wait for the file dialog that the click opens.
      if (!clicked) {
        auto* box = open_box();
        if (!box) return false;
        QTest::mouseClick(button(box, ui::OPEN_RECORDING_BUTTON), Qt::LeftButton);
        clicked = true;
        return false;
      }
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return false;
      if (accept) {
        dialog->setDirectory(QString::fromStdString(file.parent_path().string()));
        dialog->selectFile(QString::fromStdString(file.filename().string()));
        static_cast<QDialog*>(dialog)->accept();  // the file dialog's own accept takes the selection
      } else {
        dialog->reject();
      }
      return true;
    });
    // Cancelling the dialog still counts as this choice, with an empty file list.
    EXPECT_EQ(answer.choice, ui::NoDongleChoice::OPEN_RECORDING);
    if (accept) {
      ASSERT_EQ(answer.files.size(), 1);
      EXPECT_EQ(fs::path(answer.files[0].toStdString()), file);
    } else {
      EXPECT_TRUE(answer.files.isEmpty());
    }
  }
  // Runs after both passes; a failed ASSERT above returns early and leaves the file behind.
  fs::remove(file);
}

}  // namespace

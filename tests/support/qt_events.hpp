// The one QApplication of a GUI test program, created on first use on the
// test thread, on Qt's offscreen platform unless the environment picks one,
// and the wait for a condition while its event loop runs.
//
// Threads: the test's thread, which is the GUI thread.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <chrono>

namespace velmora::test {

inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "velmora_gui_test";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);  // lives for the whole test program
  return *app;
}

// Runs the GUI event loop until `condition` holds or `limit` passes; returns
// the condition's final value.
template <typename Condition>
bool process_events_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > limit.count()) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(1);
  }
  return true;
}

}  // namespace velmora::test

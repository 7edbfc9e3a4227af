// The one QApplication of a GUI test program, created on first use on the
// test thread, on Qt's offscreen platform unless the environment picks one.
//
// Include it from one source file per test program only: it also defines the
// program's sanitizer suppressions: LeakSanitizer for the font and platform
// libraries under Qt, whose caches live until exit, and ThreadSanitizer for
// Qt's own (uninstrumented) worker pool, whose atomics it cannot see.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <chrono>

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libQt6Gui.so\nleak:libdbus-1.so\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libQt6Core.so\nrace:libQt6Gui.so\n"; }
#endif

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

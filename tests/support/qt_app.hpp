// The one QApplication of a GUI test program (qt_events.hpp) and the
// program's sanitizer suppressions.
//
// Include it from one source file per test program only: it defines the
// program's sanitizer suppressions: LeakSanitizer for the font and platform
// libraries under Qt, whose caches live until exit, and ThreadSanitizer for
// Qt's own (uninstrumented) worker pool, whose atomics it cannot see. Shared
// test code that runs the event loop includes qt_events.hpp instead.
#pragma once

#include "tests/support/qt_events.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libQt6Gui.so\nleak:libdbus-1.so\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libQt6Core.so\nrace:libQt6Gui.so\n"; }
#endif

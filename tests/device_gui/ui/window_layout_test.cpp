// The `velmora` window as the program builds it (offscreen, simulated world):
// at its default size and at its smallest every tab label is shown without
// scroll arrows, no two visible controls overlap and none is cut by its
// parents; starting and stopping a scan moves nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ui/scan_module.hpp"
#include "device_gui/ui/velmora_window.hpp"
#include "simulator/simulation.hpp"
#include "simulator/world.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/scoped_env.hpp"

// Lets googletest print QRect values in failed comparisons as "x,y wxh"; a rectangle at 10,20 that
// is 80 wide and 24 high prints "10,20 80x24".
void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace qfa = quarnel_firmware_api;
namespace ui = device_gui::ui;
namespace sim = velmora::sim;

namespace {

// What a user sees as one thing; its inner parts (a list's scroll bars, a
// combo box's line edit, the tab bar's arrows) belong to it.
bool is_control(const QWidget* w) {
  // A widget of any of these classes counts as one control, and collect_controls does not descend
  // into it, so its inner parts are never compared on their own.
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLabel*>(w) ||
         qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
         qobject_cast<const QAbstractScrollArea*>(w) || qobject_cast<const QProgressBar*>(w) ||
         qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QAbstractSlider*>(w) ||
         qobject_cast<const QTabBar*>(w) || qobject_cast<const QMenuBar*>(w);
}

// Collects the visible controls below `w` in depth-first order, passing through plain containers
// such as frames and pages until it reaches a control.
void collect_controls(QWidget* w, std::vector<QWidget*>& out) {
  for (auto* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // A hidden child is skipped with its whole subtree, so the pages of tabs not shown drop out. A
    // separate window is skipped because it is not laid out inside this one.
    if (!child->isVisible() || child->isWindow()) continue;
    if (is_control(child)) {
      out.push_back(child);
    } else {
      collect_controls(child, out);
    }
  }
}

// Maps the widget's top-left corner into root coordinates and keeps its own size, so widgets under
// different parents can be compared in one coordinate space.
QRect in_window(const QWidget* w, const QWidget* root) { return QRect(w->mapTo(root, QPoint(0, 0)), w->size()); }

// Builds the failure text: class name, the button's text or the first 30 characters of a label,
// the object name, and the rectangle in window coordinates.
std::string describe(const QWidget* w, const QWidget* root) {
  const auto r = in_window(w, root);
  QString text;
  if (const auto* b = qobject_cast<const QAbstractButton*>(w)) text = b->text();
  if (const auto* l = qobject_cast<const QLabel*>(w)) text = l->text().left(30);
  return QStringLiteral("%1 '%2' name='%3' at %4,%5 %6x%7")
      .arg(w->metaObject()->className(), text, w->objectName())
      .arg(r.x())
      .arg(r.y())
      .arg(r.width())
      .arg(r.height())
      .toStdString();
}

class WindowLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora::test::qt_app();
    dir = std::filesystem::temp_directory_path() / ("window_layout_test_" + std::to_string(::getpid()));
    // Clears any leftovers from an earlier run that had the same process id.
    std::filesystem::remove_all(dir);
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    sim::SimulationOptions options;
    options.dongles = 1;
    options.sensors = {sim::SensorSetup{}, sim::SensorSetup{}};
    simulation = std::make_unique<sim::Simulation>(options);
    // The simulation's variables are set before the window is built, so the window is constructed
    // with them.
    for (const auto& [name, value] : simulation->environment()) env.set(name, value);
    qfa::DeviceSettings settings;
    settings.scan_timeout = 0.3;
    const auto ports = simulation->world().ports();
    gui = std::make_unique<ui::DeviceGui>("Velmora", ui::velmora_scan_panel(),
                                          ui::velmora_tab_definitions(simulation->servers().token(), false), settings,
                                          [ports] { return ports; });
    root = gui->root();
    scan = dynamic_cast<ui::ScanFrame*>(gui->scan_frame());
    ASSERT_NE(scan, nullptr);
    root->show();
    // Lets the shown window run its pending layout events before any test measures it.
    settle();
  }

  void TearDown() override {
    // The window is destroyed before the simulation it was built against. The environment is
    // restored only after both are gone.
    gui.reset();
    simulation.reset();
    env.restore();
    std::filesystem::remove_all(dir);
  }

  static void settle() {
    // A fixed three rounds, so events posted while handling other events also run.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  bool idle() const {
    // Pumps events until the scan frame stops scanning and returns whether that happened.
    return velmora::test::process_events_until([&] { return !scan->scanning(); });
  }

  // Every tab page in turn: the labels fit the bar, no visible controls
  // overlap, none is cut by a parent or leaves the window.
  void expect_everything_fits() {
    auto* notebook = gui->notebook();
    auto* bar = notebook->tabBar();
    ASSERT_EQ(notebook->count(), 6);
    // The tab bar's scroll arrows are QToolButton children; a visible one means the labels
    // overflow.
    for (auto* arrow : bar->findChildren<QToolButton*>()) EXPECT_FALSE(arrow->isVisible()) << "tab bar scrolls";
    EXPECT_LE(bar->sizeHint().width(), bar->width()) << "tab labels do not fit";
    for (int i = 0; i < bar->count(); ++i)
      EXPECT_TRUE(bar->rect().contains(bar->tabRect(i))) << bar->tabText(i).toStdString() << " not shown whole";

    for (int tab = 0; tab < notebook->count(); ++tab) {
      notebook->setCurrentIndex(tab);
      // Switching tabs shows a different page, which must be laid out before it is measured.
      settle();
      SCOPED_TRACE("tab " + notebook->tabText(tab).toStdString() + " at " + std::to_string(root->width()) + "x" +
                   std::to_string(root->height()));
      std::vector<QWidget*> controls;
      collect_controls(root, controls);
      // Guards against a walk that finds almost nothing and so passes trivially.
      ASSERT_GT(controls.size(), 10u);
      for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto r = in_window(controls[i], root);
        QRect shown = r;
        // Intersects the rectangle with each ancestor up to the root. For example, a 100x20
        // control at 0,0 inside an 80x20 parent at 0,0 shrinks to 80x20, differs from `r`, and is
        // reported as cut.
        for (auto* p = controls[i]->parentWidget(); p; p = p->parentWidget()) {
          shown &= in_window(p, root);
          if (p == root) break;
        }
        EXPECT_EQ(shown, r) << "cut: " << describe(controls[i], root);
        // Each unordered pair is checked once, since j starts after i.
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
          EXPECT_FALSE(r.intersects(in_window(controls[j], root)))
              << describe(controls[i], root) << " overlaps " << describe(controls[j], root);
        }
      }
    }
  }

  // Gives a snapshot of each visible control's place in window coordinates, keyed by widget, so
  // two layouts can be compared whole.
  std::map<QWidget*, QRect> control_places() {
    std::vector<QWidget*> controls;
    collect_controls(root, controls);
    std::map<QWidget*, QRect> out;
    for (auto* w : controls) out[w] = in_window(w, root);
    return out;
  }

  std::filesystem::path dir;
  velmora::test::ScopedEnv env;
  std::unique_ptr<sim::Simulation> simulation;
  std::unique_ptr<ui::DeviceGui> gui;
  QWidget* root = nullptr;
  ui::ScanFrame* scan = nullptr;
};

TEST_F(WindowLayoutTest, EverythingFitsAtTheDefaultAndTheSmallestSize) {
  EXPECT_EQ(root->size(), QSize(ui::WINDOW_WIDTH, ui::WINDOW_HEIGHT));
  // The data viewer stays at hand, in the window's menu.
  auto* view_file = root->findChild<QAction*>("view_file");
  ASSERT_NE(view_file, nullptr);
  EXPECT_TRUE(view_file->isEnabled());
  EXPECT_EQ(view_file->text(), "View file...");
  expect_everything_fits();

  // Asked for less than fits, the window keeps its smallest size.
  root->resize(400, 500);
  settle();
  EXPECT_EQ(root->size(), root->minimumSize());
  EXPECT_LE(root->minimumSize().width(), ui::WINDOW_WIDTH);
  EXPECT_LE(root->minimumSize().height(), ui::WINDOW_HEIGHT);
  expect_everything_fits();
}

TEST_F(WindowLayoutTest, StartingAndStoppingAScanMovesNothing) {
  // The scan runs from the moment the window is shown, so this snapshot is the scanning layout.
  const auto scanning = control_places();
  ASSERT_TRUE(scan->scanning());
  scan->scan_stop_cb();
  ASSERT_TRUE(idle());
  settle();
  ASSERT_TRUE(scan->result_label()->isVisible());
  auto stopped = control_places();
  // The result shows in its own place, kept free while scanning.
  stopped.erase(scan->result_label());
  // The two buttons take turns in one place.
  EXPECT_EQ(stopped.at(scan->scan_button()), scanning.at(scan->stop_button()));
  for (const auto& [w, place] : stopped) {
    // It was already compared with the stop button's place just above.
    if (w == scan->scan_button()) continue;
    ASSERT_TRUE(scanning.count(w)) << describe(w, root);
    EXPECT_EQ(place, scanning.at(w)) << describe(w, root);
  }

  scan->scan_cb();
  settle();
  // Restarting must restore the same set of visible controls at the same places, with the stop
  // button back and the result label gone.
  EXPECT_EQ(control_places(), scanning);
}

}  // namespace

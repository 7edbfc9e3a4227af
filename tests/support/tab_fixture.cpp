/*
 * Builds the tab definitions and settings that GUI tests pass to the window, and the fixture that
 * owns a simulation, the window and temporary folders. start_simulation copies the simulation's
 * environment into env. open_window reads ports from the simulation, so it needs one. TearDown
 * undoes all of this in reverse.
 */
#include "tests/support/tab_fixture.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "device_gui/ui/device_groups_module.hpp"
#include "device_gui/ui/download_module.hpp"
#include "device_gui/ui/scan_module.hpp"
#include "device_gui/ui/update_module.hpp"
#include "device_gui/ui/utilities_module.hpp"
#include "firmware_api/device_gui/ble_device_widgets.hpp"
#include "simulator/simulation.hpp"
#include "simulator/world.hpp"
#include "tests/support/qt_events.hpp"

namespace velmora::test {

namespace ui = device_gui::ui;
namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;

// Each definition pairs a tab label with a factory that builds the frame on the window's notebook.
ui::TabDefinition download_tab() {
  return {ui::DOWNLOAD_TAB_LABEL,
          [](QWidget* notebook, ui::MyDeviceGuiAssets& assets) { return new ui::DownloadFrame(notebook, assets, false); }};
}

ui::TabDefinition update_tab(const std::string& token) {
  // The token is captured by value, so the definition outlives the caller's string.
  return {ui::UPDATE_TAB_LABEL, [token](QWidget* notebook, ui::MyDeviceGuiAssets& assets) {
            return new ui::UpdateFrame(notebook, assets, token);
          }};
}

ui::TabDefinition utilities_tab(const std::string& token) {
  return {ui::UTILITIES_TAB_LABEL, [token](QWidget* notebook, ui::MyDeviceGuiAssets& assets) {
            return new ui::UtilitiesFrame(notebook, assets, token);
          }};
}

ui::TabDefinition device_groups_tab(const std::filesystem::path& groups_file) {
  return {ui::DEVICE_GROUPS_TAB_LABEL, [groups_file](QWidget* notebook, ui::MyDeviceGuiAssets& assets) {
            return new ui::DeviceGroupsFrame(notebook, assets, groups_file);
          }};
}

// Short scan and connect timeouts (0.3 s and 1.0 s) keep tests fast; other fields stay at their
// defaults.
qfa::DeviceSettings quick_device_settings(int connect_retries) {
  qfa::DeviceSettings settings;
  settings.scan_timeout = 0.3;
  settings.connect_timeout = 1.0;
  settings.connect_retries = connect_retries;
  return settings;
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string, with no error reported.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TabFixture::TabFixture() { qt_app(); }

TabFixture::~TabFixture() = default;

void TabFixture::TearDown() {
  // The window is destroyed before the simulation it was opened against; the environment the
  // simulation set is restored only after both are gone.
  gui.reset();
  simulation.reset();
  env.restore();
  for (const auto& dir : dirs_) {
    std::error_code ec;
    // Errors are ignored, so a folder that cannot be removed does not fail teardown.
    std::filesystem::remove_all(dir, ec);
  }
  dirs_.clear();
}

std::filesystem::path TabFixture::fresh_dir(const std::string& prefix) {
  auto pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  // mkdtemp fills in the six X characters in place, so pattern then holds the created path. On
  // failure, the test is marked failed and an empty path is returned.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no temporary folder " << pattern;
    return {};
  }
  dirs_.emplace_back(pattern);
  return dirs_.back();
}

void TabFixture::start_simulation(const velmora::sim::SimulationOptions& options) {
  simulation = std::make_unique<velmora::sim::Simulation>(options);
  for (const auto& [name, value] : simulation->environment()) env.set(name, value);
}

void TabFixture::start_simulation(std::vector<velmora::sim::SensorSetup> sensors, int dongles) {
  velmora::sim::SimulationOptions options;
  options.dongles = dongles;
  options.sensors = std::move(sensors);
  start_simulation(options);
}

void TabFixture::open_window(const std::vector<ui::TabDefinition>& tabs, const qfa::DeviceSettings& settings,
                             Ports ports) {
  // Live asks the world at each listing; otherwise the ports are copied once here and that same
  // list is returned every time.
  if (ports == Ports::Live) {
    // A pulled dongle's pty number may soon belong to another process's
    // terminal: the world is asked each time.
    open_window(tabs, settings, [world = &simulation->world()] { return world->ports(); });
  } else {
    open_window(tabs, settings, [listed = simulation->world().ports()] { return listed; });
  }
}

void TabFixture::open_window(const std::vector<ui::TabDefinition>& tabs, const qfa::DeviceSettings& settings,
                             const qfa::PortLister& list_ports) {
  gui = std::make_unique<ui::DeviceGui>(
      "Velmora", [](QWidget* parent, ui::MyDeviceGuiAssets& assets) { return new ui::ScanFrame(parent, assets); },
      tabs, settings, list_ports);
}

std::shared_ptr<velmora::sim::SensorModel> TabFixture::model(std::size_t i) const {
  // at() throws for an index past the simulation's sensors.
  return simulation->sensors().at(i);
}

void TabFixture::select(const std::vector<std::size_t>& sensors) {
  std::vector<std::string> wanted;
  for (auto i : sensors) wanted.push_back(model(i)->address_text());
  std::vector<int> rows;
  // rows is rebuilt on each check, so it holds the positions from the pass that found every
  // address; for example, sensors 2 and 0 listed at rows 5 and 1 give rows {5, 1}. On a 20 s
  // timeout, ASSERT_TRUE returns before anything is selected.
  ASSERT_TRUE(process_events_until(
      [&] {
        rows.clear();
        const auto listed = gui->scanned_devices();
        for (const auto& address : wanted) {
          auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& d) { return d->address() == address; });
          if (it == listed.end()) return false;
          rows.push_back(static_cast<int>(it - listed.begin()));
        }
        return true;
      },
      20s));
  gui->set_device_selection(rows);
}

void TabFixture::select_all() {
  std::vector<int> rows;
  // Waits only for the counts to match, then selects rows 0 to n-1 in list order.
  ASSERT_TRUE(process_events_until([&] { return gui->scanned_devices().size() == simulation->sensors().size(); }, 20s));
  for (std::size_t i = 0; i < simulation->sensors().size(); ++i) rows.push_back(static_cast<int>(i));
  gui->set_device_selection(rows);
}

std::vector<std::string> TabFixture::row_history(const qfa::device_gui::DeviceTable& table,
                                                 std::size_t sensor) const {
  std::vector<std::string> out;
  // A sensor missing from the table gives an empty history; otherwise only messages are kept,
  // without their times.
  const int row = table.row_of(model(sensor)->address_text());
  if (row < 0) return out;
  for (const auto& [time, message] : table.history(row)) out.push_back(message);
  return out;
}

}  // namespace velmora::test

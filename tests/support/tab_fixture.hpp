// The real main window (offscreen) with the tabs a test needs, over the
// simulated world or a bare world of emulated dongles: the set-up the tab
// tests share. It owns the window, the simulation, the environment it sets
// and its temporary folders, and ends them in that order (the window first:
// its jobs hold the world's dongles; the environment last, put back as it
// was).
//
// The tabs are built here, as the program builds them, so that a test
// includes the header of the tab it drives and not every other one.
//
// Threads: the test's thread, which is the GUI thread.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ui/main_window.hpp"
#include "tests/support/scoped_env.hpp"

namespace velmora::sim {
class Simulation;
struct SimulationOptions;
struct SensorSetup;
class SensorModel;
}  // namespace velmora::sim

namespace quarnel_firmware_api::device_gui {
class DeviceTable;
}

namespace velmora::test {

// The tabs, each with the arguments the program gives it.
device_gui::ui::TabDefinition download_tab();
device_gui::ui::TabDefinition update_tab(const std::string& token);
device_gui::ui::TabDefinition utilities_tab(const std::string& token);
device_gui::ui::TabDefinition device_groups_tab(const std::filesystem::path& groups_file);

// Connection settings short enough for tests: a 0.3 s scan, a 1 s connect.
quarnel_firmware_api::DeviceSettings quick_device_settings(int connect_retries);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

class TabFixture : public ::testing::Test {
 protected:
  // Which dongles the window's BLE work pool lists.
  enum class Ports {
    AtStart,  // the simulation's ports when the window opens
    Live,     // the simulation's ports whenever the pool looks (as the machine's ports are listed)
  };

  TabFixture();
  ~TabFixture() override;
  void TearDown() override;

  // A new empty folder below the temporary directory, its name starting
  // with `prefix`; removed by TearDown.
  std::filesystem::path fresh_dir(const std::string& prefix);
  // The simulated world of `options`, with its settings (dongle ports,
  // server addresses) set in `env`.
  void start_simulation(const velmora::sim::SimulationOptions& options);
  // The simulated world of these sensors on `dongles` dongles, otherwise as
  // by default.
  void start_simulation(std::vector<velmora::sim::SensorSetup> sensors, int dongles);
  // The window with the scan panel and `tabs` over the simulation's dongles.
  void open_window(const std::vector<device_gui::ui::TabDefinition>& tabs,
                   const quarnel_firmware_api::DeviceSettings& settings, Ports ports = Ports::AtStart);
  // The window over the dongles `list_ports` names.
  void open_window(const std::vector<device_gui::ui::TabDefinition>& tabs,
                   const quarnel_firmware_api::DeviceSettings& settings,
                   const quarnel_firmware_api::PortLister& list_ports);

  std::shared_ptr<velmora::sim::SensorModel> model(std::size_t i) const;
  // Selects the sensors with these indexes once the scan lists them all.
  void select(const std::vector<std::size_t>& sensors);
  // Selects every sensor of the simulation once the scan lists them all.
  void select_all();
  // The messages of a sensor's row in `table`, oldest first.
  std::vector<std::string> row_history(const quarnel_firmware_api::device_gui::DeviceTable& table,
                                       std::size_t sensor) const;

  ScopedEnv env;
  std::unique_ptr<velmora::sim::Simulation> simulation;
  std::unique_ptr<device_gui::ui::DeviceGui> gui;

 private:
  std::vector<std::filesystem::path> dirs_;
};

}  // namespace velmora::test

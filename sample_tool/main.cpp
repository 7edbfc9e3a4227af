// Entry of `quarnel-sample-tool`, the device-communication library's own
// sample window "Update and Recording Tool": the generic window with the
// generic scan panel (one BLED112 dongle) and the tabs "Update" and "Record".
//
//   quarnel-sample-tool [--dms-token TOKEN] [-c CHANNEL] [--simulate]
//
// `--simulate` starts the default simulated world with one emulated dongle in
// process and points every VELMORA_* setting at it (its device management
// server's token becomes the default of --dms-token, ahead of the token
// stored with `velmora-cli token set`); the tool then runs its
// ordinary code path. The Update tab talks to the device management server
// at VELMORA_DMS_API_URL, by default the address built in (as the
// application has it). Library log records of level warning and above go to
// standard error; progress texts and job results go to standard output.
#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/ops/dms_token.hpp"
#include "packaging/version/velmora_version.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/device_gui/record_module.hpp"
#include "firmware_api/device_gui/sample_tool.hpp"
#include "firmware_api/device_gui/scan_module.hpp"
#include "firmware_api/device_gui/window.hpp"
#include "simulator/in_process.hpp"

namespace {

namespace qfa = quarnel_firmware_api;
namespace qfa_gui = quarnel_firmware_api::device_gui;

int run(int argc, char** argv) {
  qfa_gui::SampleToolOptions options;
  bool simulate = false;
  CLI::App app{std::string(qfa_gui::SAMPLE_TOOL_TITLE), "quarnel-sample-tool"};
  app.set_version_flag("--version", "quarnel-sample-tool " + std::string(velmora::version_text()),
                       "Print the program's version and exit");
  app.add_option("--dms-token", options.dms_token, "Device Management Server Auth Token to use.");
  app.add_option("-c,--channel", options.channel, "Default Firmware channel to flash to the device.");
  app.add_flag("--simulate", simulate, "Run against the built-in simulator (one emulated dongle)");
  CLI11_PARSE(app, argc, argv);

  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_level(spdlog::level::warn);
  qfa::log::add_sink(sink);

  // Declared before the window, so it is destroyed after it.
  std::unique_ptr<velmora::sim::InProcessSimulation> simulation;
  if (simulate) {
    try {
      simulation = std::make_unique<velmora::sim::InProcessSimulation>(1);
      std::cerr << simulation->summary() << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "quarnel-sample-tool: cannot start the simulated world: " << qfa::exception_kind(e) << ": "
                << e.what() << std::endl;
      return 1;
    }
  }

  options.dms_api_root = qfa_gui::sample_dms_api_root(QFA_BUILTIN_DMS_API_URL);

  QApplication qt(argc, argv);
  std::unique_ptr<qfa_gui::DeviceGui> window;
  try {
    // --dms-token, else VELMORA_DMS_TOKEN (the simulated world's), else the
    // token stored with `velmora-cli token set`; needs the application object.
    options.dms_token = device_gui::ops::resolve_dms_token(options.dms_token).value;
    window = qfa_gui::make_sample_tool_window(options);
  } catch (const std::exception& e) {
    const std::string text = std::string(qfa::exception_kind(e)) + ": " + e.what();
    std::cerr << "quarnel-sample-tool: " << text << std::endl;
    QMessageBox::critical(nullptr, QStringLiteral("Error"), QString::fromStdString(text));
    return 1;
  }
  window->mainloop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "quarnel-sample-tool: " << quarnel_firmware_api::exception_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

// Entry of the `velmora` program: log file, command line, start line, main
// window, version check, event loop. Runs on the process's main thread, which
// becomes the GUI thread once the window exists.
#include <exception>
#include <iostream>
#include <string>

#include "device_gui/ops/app_log.hpp"
#include "device_gui/ops/settings.hpp"
#include "device_gui/ops/startup.hpp"
#include "device_gui/ops/version_check.hpp"
#include "firmware_api/errors.hpp"
#include "firmware_api/log.hpp"

namespace {

namespace ops = device_gui::ops;
namespace log = quarnel_firmware_api::log;

// Until the window exists, the information box is a text on stdout.
void show_information(const std::string& title, const std::string& message) {
  std::cout << title << "\n\n" << message << std::endl;
}

int run(int argc, char** argv) {
  // The log comes first: a data directory or log file that cannot be made
  // ends the program before anything else.
  try {
    ops::configure_log_file();
  } catch (const std::exception& e) {
    std::cerr << "velmora: " << e.what() << std::endl;
    return 1;
  }
  auto logger = log::root();

  auto parsed = ops::parse_command_line(argc, argv, ops::setting_value(ops::Setting::DMS_TOKEN));
  if (!parsed.options) {
    std::cout << parsed.out;
    std::cerr << parsed.err;
    return parsed.exit_code;
  }
  const auto& options = *parsed.options;

  if (options.debug) log::set_debug(log::ROOT);
  logger->info(ops::start_line(ops::PROGRAM_VERSION, ops::program_path(argc > 0 ? argv[0] : nullptr), options));
  [[maybe_unused]] const auto title = ops::window_title(ops::PROGRAM_VERSION);

  if (options.simulate) {
    std::cerr << "velmora: the built-in simulator is not available yet" << std::endl;
    return 1;
  }

  // The main window is built here from `title`, the scan panel and the five
  // tabs; a failure is logged as "DeviceGui init: %s %s", shown as "Kind: text"
  // in an error box, and ends the program without an event loop.

  if (ops::exists_new_version(ops::PROGRAM_VERSION)) {
    logger->info("New Velmora version available.");
    show_information(
        "New version available",
        ops::new_version_text(ops::get_download_info(), ops::setting_value(ops::Setting::DOWNLOAD_PAGE_URL)));
  }

  // The window's event loop runs here until the window is closed.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    log::log_error(
        log::root(), spdlog::level::critical,
        std::string("Velmora ended: ") + std::string(quarnel_firmware_api::exception_kind(e)) + ": " + e.what(),
        std::current_exception(), log::is_debug());
    std::cerr << "velmora: " << quarnel_firmware_api::exception_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

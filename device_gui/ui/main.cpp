// Entry of the `velmora` program: log file, command line, start line, main
// window, version check, event loop. Runs on the process's main thread, which
// becomes the GUI thread once the window exists.
//
// `--simulate` starts the default simulated world in process (emulated
// dongles, simulated sensors, mock servers) and points every VELMORA_*
// setting at it before any setting is read; from there on the program runs
// exactly as with real hardware. The simulation outlives the window and
// stops after it.
#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#ifdef VELMORA_HAS_GUI
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include "device_gui/ui/main_window.hpp"
#include "device_gui/ui/no_dongle_box.hpp"
#include "device_gui/ui/plot_view.hpp"
#include "device_gui/ui/velmora_window.hpp"
#endif

#include "device_gui/ops/app_log.hpp"
#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/doctor.hpp"
#include "device_gui/ops/dms_token.hpp"
#include "device_gui/ops/settings.hpp"
#include "device_gui/ops/settings_file.hpp"
#include "device_gui/ops/startup.hpp"
#include "device_gui/ops/version_check.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"
#include "simulator/in_process.hpp"

#if defined(__SANITIZE_THREAD__)
// Qt renders in its own (uninstrumented) worker pool, whose atomics
// ThreadSanitizer cannot see; the GUI test programs suppress the same.
extern "C" const char* __tsan_default_suppressions() { return "race:libQt6Core.so\nrace:libQt6Gui.so\n"; }
#endif

namespace {

namespace ops = device_gui::ops;
namespace log = quarnel_firmware_api::log;

#ifdef VELMORA_HAS_GUI
void show_information(const std::string& title, const std::string& message) {
  QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(message));
}
// Also on standard error: a start that fails says why where it was started.
void show_error(const std::string& title, const std::string& message) {
  std::cerr << "velmora: " << message << std::endl;
  QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(message));
}
#else
// Without the GUI the boxes are texts on the standard streams.
void show_information(const std::string& title, const std::string& message) {
  std::cout << title << "\n\n" << message << std::endl;
}
// Without the GUI no window can fail to open, so nothing calls it there.
[[maybe_unused]] void show_error(const std::string& title, const std::string& message) {
  std::cerr << title << "\n\n" << message << std::endl;
}
#endif

// Set by SIGINT/SIGTERM; the GUI thread turns it into a close request.
std::atomic<bool> termination_requested{false};
extern "C" void on_termination_signal(int) { termination_requested.store(true); }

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

  // Declared before the window, so it is destroyed after it.
  std::unique_ptr<velmora::sim::InProcessSimulation> simulation;
  // `--simulate` decides what every setting reads, the token default of the
  // command line included, so it is looked at first; a command line that
  // does not parse fails below with the usage.
  if (const auto early = ops::parse_command_line(argc, argv, std::string{}); early.options && early.options->simulate) {
    try {
      simulation = std::make_unique<velmora::sim::InProcessSimulation>();
      logger->info("{}", simulation->summary());
    } catch (const std::exception& e) {
      const std::string kind(quarnel_firmware_api::exception_kind(e));
      log::log_error(logger, spdlog::level::err, "Simulation start: " + kind + " " + e.what(), std::current_exception(),
                     true);
      std::cerr << "velmora: cannot start the simulated world: " << quarnel_firmware_api::exception_to_oneliner(e)
                << std::endl;
      return 1;
    }
  }

  // The token's default is the stored one, resolved once the application
  // object exists (the keyring is reached through its event loop); an empty
  // value here means none was given on the command line.
  auto parsed = ops::parse_command_line(argc, argv, std::string{});
  if (!parsed.options) {
    std::cout << parsed.out;
    std::cerr << parsed.err;
    return parsed.exit_code;
  }
  auto options = *parsed.options;

  if (options.debug) log::set_debug(log::ROOT);
  const auto title = ops::window_title(ops::PROGRAM_VERSION);
  const auto path = ops::program_path(argc > 0 ? argv[0] : nullptr);

#ifdef VELMORA_HAS_GUI
  QApplication app(argc, argv);
  // `--view FILE...`: the data viewer alone, no dongle, window or server.
  // A termination signal closes its windows (and any box in them).
  if (!options.view_files.empty()) {
    logger->info(ops::start_line(ops::PROGRAM_VERSION, path, options));
    QStringList paths;
    for (const auto& file : options.view_files) paths << QString::fromStdString(file);
    std::signal(SIGINT, on_termination_signal);
    std::signal(SIGTERM, on_termination_signal);
    return device_gui::ui::run_viewer(paths, [] { return termination_requested.load(); });
  }
#endif
  const std::string command_line_token = options.dms_token;
  ops::ResolvedToken token;
  try {
    token = ops::resolve_dms_token(command_line_token);
  } catch (const std::exception& e) {
    logger->info(ops::start_line(ops::PROGRAM_VERSION, path, options));
    log::log_error(logger, spdlog::level::err, "DMS token: " + quarnel_firmware_api::exception_to_oneliner(e),
                   std::current_exception(), log::is_debug());
    show_error("Error", quarnel_firmware_api::exception_to_oneliner(e));
    return 1;
  }
  options.dms_token = token.value;
  logger->info(ops::start_line(ops::PROGRAM_VERSION, path, options));
  logger->info("DMS token: {}", ops::token_status_text(token.source));

#ifdef VELMORA_HAS_GUI
  // Also the icon of the boxes shown before or without the window.
  if (const auto dir = device_gui::ui::packaged_resource_dir(); !dir.empty()) {
    app.setWindowIcon(QIcon(QDir(QString::fromStdString(dir)).filePath(device_gui::ui::ICON_FILE)));
  }
  std::unique_ptr<device_gui::ui::DeviceGui> window;
  const auto build_window = [&] {
    window = std::make_unique<device_gui::ui::DeviceGui>(
        title, device_gui::ui::velmora_scan_panel(),
        device_gui::ui::velmora_tab_definitions(options.dms_token, options.history_download));
  };
  const auto log_init_failure = [&logger](const std::exception& e) {
    const std::string kind(quarnel_firmware_api::exception_kind(e));
    log::log_error(logger, spdlog::level::err, "DeviceGui init: " + kind + " " + e.what(), std::current_exception(),
                   log::is_debug());
  };
  // A termination signal dismisses a box the start waits on (each of its
  // loops runs this timer too), then closes the window like the close request.
  std::signal(SIGINT, on_termination_signal);
  std::signal(SIGTERM, on_termination_signal);
  QTimer signal_poll;
  bool close_requested = false;
  QObject::connect(&signal_poll, &QTimer::timeout, [&window, &close_requested] {
    if (!termination_requested.load()) return;
    if (auto* box = QApplication::activeModalWidget()) {
      box->close();
    } else if (!close_requested && window && window->root()) {
      close_requested = true;
      window->root()->close();
    }
  });
  signal_poll.start(100);
  // A settings file that cannot be used: said once (the log has it too).
  if (const auto problem = ops::settings_file_problem()) {
    QMessageBox::warning(nullptr, QStringLiteral("Settings file"),
                         QString::fromStdString(std::string(ops::SETTINGS_FILE_UNUSABLE_TEXT) + *problem));
  }
  try {
    build_window();
  } catch (const ops::BleDongleError& e) {
    // Without a working dongle the user learns why from the self-check, and
    // may still read recordings or try the tool on the simulated world.
    log_init_failure(e);
    const auto failure = quarnel_firmware_api::exception_to_oneliner(e);
    std::cerr << "velmora: " << failure << std::endl;
    ops::DoctorInputs inputs;
    inputs.command_line_token = command_line_token;
    const auto checks = ops::run_doctor(inputs);
    for (const auto& check : checks) std::cerr << "  " << ops::check_line_text(check) << std::endl;
    const auto answer = device_gui::ui::ask_without_dongle(failure, checks);
    if (answer.choice == device_gui::ui::NoDongleChoice::OPEN_RECORDING) {
      if (answer.files.isEmpty()) return 1;
      return device_gui::ui::run_viewer(answer.files, [] { return termination_requested.load(); });
    }
    if (answer.choice != device_gui::ui::NoDongleChoice::SIMULATE || termination_requested.load()) return 1;
    try {
      simulation = std::make_unique<velmora::sim::InProcessSimulation>();
      logger->info("{}", simulation->summary());
      // The simulated world's server takes its own token (a token given on
      // the command line still wins, as with --simulate).
      options.dms_token = ops::resolve_dms_token(command_line_token).value;
      build_window();
    } catch (const std::exception& again) {
      log_init_failure(again);
      show_error("Error", quarnel_firmware_api::exception_to_oneliner(again));
      return 1;
    }
  } catch (const std::exception& e) {
    log_init_failure(e);
    show_error("Error", quarnel_firmware_api::exception_to_oneliner(e));
    return 1;
  }
#else
  (void)title;
#endif

  if (ops::exists_new_version(ops::PROGRAM_VERSION)) {
    logger->info("New Velmora version available.");
    show_information(
        "New version available",
        ops::new_version_text(ops::get_download_info(), ops::setting_value(ops::Setting::DOWNLOAD_PAGE_URL)));
  }

#ifdef VELMORA_HAS_GUI
  window->mainloop();
#endif
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    const auto text = quarnel_firmware_api::exception_to_oneliner(e);
    log::log_error(log::root(), spdlog::level::critical, "Velmora ended: " + text, std::current_exception(),
                   log::is_debug());
    std::cerr << "velmora: " << text << std::endl;
    return 1;
  }
}

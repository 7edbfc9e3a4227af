// `velmora-cli station [--out DIR] [--then ready|logging|none] [--preview]
// [--once] [--simulate]`: this computer as a download station (station.hpp).
// Every free dongle scans; each sensor that comes into reach in "Download
// ready" is downloaded as `velmora-cli download` does it (the preview file
// too with --preview), its file saved, uploaded and the sensor put into the
// state --then names (READY by default), and the download noted in the
// ledger (`velmora-cli ledger`).
//
// Standard output: one line per event, "<event> <address> <signal> <detail>"
// ("-" where there is no signal), flushed at once:
//   arrived ADDR - download_ready      started ADDR cbta:d
//   progress ADDR cbta:d 42%           saved ADDR cbta:d PATH
//   uploaded ADDR cbta:d PATH          upload-failed ADDR cbta:d REASON
//   state ADDR cbta:d ready            skipped ADDR cbta:d REASON
//   failed ADDR cbta:d REASON
// Standard error: the simulation's start line, failures of the command.
//
// Runs until SIGINT or SIGTERM: no new download starts, running ones stop
// after their current bucket (the journal keeps what was read for the next
// run), and the command ends with status 130. With --once it scans once,
// downloads what it found and ends with 0 when no download failed, else 1.
// A save folder that takes no file or a ledger that cannot be opened ends it
// with 1 before any dongle is used.
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/cli/command.hpp"
#include "device_gui/ops/station.hpp"
#include "simulator/in_process.hpp"

namespace device_gui::cli {

namespace {

struct StationOptions {
  bool simulate = false;
  std::string out;
  std::string then = "ready";
  bool preview = false;
  bool once = false;
};

const std::map<std::string, ops::AfterDownload> THEN_STATES = {
    {"ready", ops::AfterDownload::Ready},
    {"logging", ops::AfterDownload::Logging},
    {"none", ops::AfterDownload::None},
};

// One line without line breaks of its own: a reason is shown, never split.
std::string one_line(std::string text) {
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string event_line(const ops::StationEvent& e) {
  using K = ops::StationEventKind;
  std::string detail;
  switch (e.kind) {
    case K::Progress:
      detail = fmt::format("{}%", static_cast<int>(std::floor(e.fraction * 100.0)));
      break;
    case K::Saved:
    case K::Uploaded:
      detail = e.file ? e.file->string() : std::string();
      break;
    default:
      detail = e.text;
      break;
  }
  std::string line = fmt::format("{} {} {}", ops::station_event_name(e.kind), e.address,
                                 e.signal.empty() ? std::string("-") : e.signal);
  if (!detail.empty()) line += " " + one_line(detail);
  return line;
}

int run_station_command(const StationOptions& options) {
  const auto simulation = start_simulation_if(options.simulate);
  const auto folder = checked_save_folder(options.out);
  if (!folder) return 1;
  const auto settings =
      ops::StationSettings::from_environment(*folder, THEN_STATES.at(options.then), options.preview, options.once);
  const auto ports = free_dongle_ports();
  ops::BleWorkExecutor pool([ports] { return ports; });
  install_cancel_on_stop_signals();
  const auto summary = ops::run_station(
      pool, settings, [](const ops::StationEvent& e) { print_result_line(event_line(e)); }, cancel_flag());
  if (summary.stopped) {
    std::cerr << "Stopped\n";
    return INTERRUPTED_STATUS;
  }
  if (summary.failed > 0) {
    std::cerr << fmt::format("{} download(s) failed\n", summary.failed);
    return 1;
  }
  return 0;
}

}  // namespace

Command station_command() {
  return {"station", "Download every sensor brought into reach, one per free dongle, until stopped",
          [](CLI::App& sub) {
            auto options = std::make_shared<StationOptions>();
            add_simulate_flag(sub, options->simulate);
            sub.add_option("--out", options->out,
                           "Folder for the CSV files (default: ~/Documents/Dovrana_Velmora)");
            sub.add_option("--then", options->then,
                           "State each sensor is put into once its file is saved: ready (frees its storage), "
                           "logging (ready, then recording afresh) or none (left in Downloading)")
                ->check(CLI::IsMember({"ready", "logging", "none"}));
            sub.add_flag("--preview", options->preview, "Also download each sensor's preview (history) data");
            sub.add_flag("--once", options->once,
                         "Scan once, download what was found, then end (status 1 when a download failed)");
            return [options] { return run_station_command(*options); };
          }};
}

}  // namespace device_gui::cli

// `velmora-cli download [--simulate] [--preview] [--history-download]
// [--out DIR] [--device ADDR ...]`: the Download tab's per-device download
// on every sensor found that holds data (or on the ones named), one device
// per dongle, all dongles in parallel. Each device gets its preview file and
// then (without --preview, and only in "Download ready") its logging file.
//
// Standard output: the path of every file saved, one per line, as soon as
// it is saved. Standard error: the progress (a bar per device on a
// terminal, plain lines otherwise) and every device's lines. Exit status 1
// when any device failed (its reason on standard error) or was not found,
// or when the save folder takes no file (checked before any sensor is
// looked for); a file that may not be written ends the run. Ctrl+C cancels: a running
// read stops after its current bucket and the journal keeps what was read
// for the next run, the files saved so far stay and the exit status is 130.
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_gui/cli/command.hpp"
#include "device_gui/cli/device_command.hpp"
#include "device_gui/ops/download.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;

struct DownloadOptions {
  cli::DeviceCommandOptions devices;
  bool preview = false;
  bool history_download = false;
  std::string out;
};

// One sensor's preview file and (without --preview) its logging file.
std::string download_device(const DownloadOptions& options, const ops::DownloadSettings& settings,
                            qfa::BleBlueGigaClient& dongle, const std::shared_ptr<ops::NimbaDevice>& device,
                            const ops::Notify& notify) {
  std::vector<const char*> sensors{ops::SENSOR_PREVIEW};
  if (!options.preview) sensors.push_back(ops::SENSOR_LOGGING);
  std::string failure;
  for (const char* sensor : sensors) {
    const auto result = ops::download_device_data(dongle, device, sensor, settings, notify, cli::cancel_flag());
    // Named the moment it is saved: a run stopped later (Ctrl+C, a
    // failing sensor, a crash) still tells where its data went.
    if (result.file) cli::print_result_line(result.file->string());
    if (result.outcome == ops::DownloadOutcome::Failed) failure = result.error;
    if (result.outcome == ops::DownloadOutcome::Cancelled) throw qfa::CancelledError("Download cancelled.");
  }
  if (!failure.empty()) throw qfa::RuntimeError("Download failed: " + failure);
  return std::string();
}

int run_download(const DownloadOptions& options) {
  std::optional<ops::DownloadSettings> settings;
  return cli::with_devices(
      options.devices,
      {.before_scan = [&]() -> std::optional<int> {
         const auto folder = cli::checked_save_folder(options.out);
         if (!folder) return 1;
         settings = ops::DownloadSettings::from_environment(*folder, options.history_download);
         return std::nullopt;
       },
       // Without addresses: the sensors whose advertised state says they hold
       // data (measuring ones too, with --history-download).
       .keep = [&](const ops::NimbaDevice& device) {
         const auto status = device.adv_data().status.value_or(ops::DeviceStatus::UNKNOWN);
         return ops::contains_logging_data(status) ||
                (options.history_download && status == ops::DeviceStatus::MEASURING);
       },
       .run = [&](const cli::FoundDevices& found) {
         if (found.devices.empty() && found.missing.empty()) std::cerr << "No sensor with recorded data found\n";
         cli::RunOptions run_options;
         run_options.messages_to_stdout = false;
         return cli::run_on_devices(
             "download_device_data", found,
             [&](qfa::BleBlueGigaClient& dongle, const std::shared_ptr<ops::NimbaDevice>& device,
                 const ops::Notify& notify) { return download_device(options, *settings, dongle, device, notify); },
             run_options);
       }});
}

}  // namespace

cli::Command cli::download_command() {
  return {"download", "Download the recorded data of each sensor into CSV files", [](CLI::App& sub) {
            auto options = std::make_shared<DownloadOptions>();
            add_device_command_options(sub, options->devices, Access::Reading);
            sub.add_flag("--preview", options->preview, "Download only the preview (history) data");
            sub.add_flag("--history-download", options->history_download,
                         "Also download the preview of measuring sensors (times corrected by the clock difference)");
            sub.add_option("--out", options->out,
                           "Folder for the CSV files (default: ~/Documents/Dovrana_Velmora)");
            return [options] { return run_download(*options); };
          }};
}

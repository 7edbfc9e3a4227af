// `velmora-cli upload [--pending] [FILE...]`: sends saved data files to the
// data-upload endpoint again: the files a download saved but could not
// upload (`--pending`, the list in the per-user data folder), or the files
// named. A listed file goes to the address it was meant for; any other file
// to VELMORA_UPLOAD_URL ("/preview" added for a preview file).
//
// Standard output: "Uploaded <path>" for every file sent. Standard error:
// every file not sent, with the reason ("Upload failed: ...; the file is
// kept at <path>"); a listed file that no longer exists is named and taken
// off the list. Exit status 0 when every file was sent (also when none was
// waiting), 1 when any was not, 2 for a command line without files and
// without --pending.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/cli/command.hpp"
#include "device_gui/ops/download.hpp"
#include "device_gui/ops/upload_queue.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;

struct UploadOptions {
  bool pending = false;
  std::vector<std::string> files;
};

int run_upload(const UploadOptions& options) {
  if (!options.pending && options.files.empty()) {
    std::cerr << "Error: name the files to upload, or give --pending\n";
    return 2;
  }
  // The upload address and time-outs as a download uses them.
  const auto settings = ops::DownloadSettings::from_environment({}, false);
  if (settings.upload_off) {
    std::cerr << "Error: " << ops::UPLOADS_OFF_TEXT.substr(ops::UPLOADS_OFF_TEXT.find(": ") + 2)
              << "; turn them on with 'velmora-cli config set upload_enabled yes'\n";
    return 1;
  }
  ops::UploadQueue queue(*settings.pending_uploads);
  std::vector<std::filesystem::path> files;
  if (options.pending) {
    for (const auto& entry : queue.pending()) files.push_back(entry.file);
    if (files.empty() && options.files.empty()) std::cerr << "No file is waiting for upload\n";
  }
  for (const auto& file : options.files) files.emplace_back(file);
  if (files.empty()) return 0;

  bool all_sent = true;
  ops::upload_files(queue, files, settings.upload_url, settings.upload, [&](const ops::UploadReport& report) {
    if (report.sent) {
      std::cout << report.text << "\n";
      std::cout.flush();
    } else {
      all_sent = false;
      std::cerr << report.text << "\n";
    }
  });
  return all_sent ? 0 : 1;
}

}  // namespace

cli::Command cli::upload_command() {
  return {"upload", "Upload saved data files again (exit 0 all sent, 1 any not sent, 2 usage)", [](CLI::App& sub) {
            auto options = std::make_shared<UploadOptions>();
            sub.add_flag("--pending", options->pending, "Every file a download saved but could not upload");
            sub.add_option("files", options->files, "CSV files to upload");
            return [options] { return run_upload(*options); };
          }};
}

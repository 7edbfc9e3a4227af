// `velmora-cli inspect FILE... [--json]`: the integrity report of recording
// files (the CSV files of the Download and Record tabs), read without
// changing them. Standard output carries the reports (text blocks separated
// by an empty line, or one JSON object per file with `--json`); a file that
// cannot be read is named on standard error (and, with `--json`, gets an
// object with "error").
//
// Exit status: 0 when every file is sound, 1 when any has gaps, backward or
// duplicate times, out-of-range values, dropped rows or a cut last line, 2
// when any file cannot be read (the highest status wins).
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/cli/command.hpp"
#include "device_gui/ops/integrity.hpp"
#include "device_gui/ops/recording_file.hpp"
#include "firmware_api/core/error_text.hpp"

namespace {

namespace cli = device_gui::cli;
namespace ops = device_gui::ops;

struct InspectOptions {
  std::vector<std::string> files;
  bool json = false;
};

// One line of JSON. Text from a file (or its name) need not be UTF-8: such
// bytes become U+FFFD rather than failing the report.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int run_inspect(const InspectOptions& options) {
  int status = 0;
  bool first = true;
  for (const auto& path : options.files) {
    try {
      const auto report = ops::check_integrity(ops::read_recording_file(path));
      if (options.json) {
        std::cout << dump(ops::report_json(report)) << "\n";
      } else {
        if (!first) std::cout << "\n";
        for (const auto& line : ops::report_lines(report)) std::cout << line << "\n";
      }
      if (!report.sound()) status = std::max(status, 1);
    } catch (const std::exception& e) {
      const auto text = quarnel_firmware_api::exception_to_oneliner(e);
      std::cerr << "Error: " << text << "\n";
      if (options.json) std::cout << dump(nlohmann::ordered_json{{"file", path}, {"error", text}}) << "\n";
      status = 2;
    }
    first = false;
    std::cout.flush();
  }
  return status;
}

}  // namespace

cli::Command cli::inspect_command() {
  return {"inspect", "Print the integrity report of recording files (exit 0 sound, 1 faults, 2 unreadable)",
          [](CLI::App& sub) {
            auto options = std::make_shared<InspectOptions>();
            sub.add_option("files", options->files, "CSV files written by the Download or Record tab")
                ->required();
            sub.add_flag("--json", options->json, "One JSON object per file on standard output");
            return [options] { return run_inspect(*options); };
          }};
}

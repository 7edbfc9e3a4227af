// `velmora-cli doctor`: the station's self-check (ops/doctor.hpp), one line
// per check "ok|warn|fail: what — how to fix", or a JSON array with --json.
// Exit status 0 when no check failed, 1 otherwise.
#include <iostream>
#include <memory>
#include <string>

#include "device_gui/cli/command.hpp"
#include "device_gui/cli/utility_run.hpp"
#include "device_gui/ops/doctor.hpp"
#include "device_gui/ops/dms_token.hpp"

namespace device_gui::cli {

namespace ops = device_gui::ops;

namespace {

struct DoctorOptions {
  bool json = false;
  std::string dms_token;
};

int run_doctor(const DoctorOptions& options) {
  ops::DoctorInputs inputs;
  if (!options.dms_token.empty()) {
    std::cerr << "Warning: " << ops::COMMAND_LINE_TOKEN_WARNING << "\n";
    inputs.command_line_token = options.dms_token;
  }
  const auto lines = ops::run_doctor(inputs);
  if (options.json) {
    std::cout << ops::check_lines_json(lines) << "\n";
  } else {
    for (const auto& line : lines) std::cout << ops::check_line_text(line) << "\n";
  }
  return ops::any_failed(lines) ? 1 : 0;
}

}  // namespace

Command doctor_command() {
  return {"doctor", "Check this station: dongles, their ports, servers, token, folders, time zone, keyring",
          [](CLI::App& sub) {
            auto options = std::make_shared<DoctorOptions>();
            sub.add_flag("--json", options->json, "Print the checks as a JSON array");
            add_dms_token_option(sub, options->dms_token);
            return [options] { return run_doctor(*options); };
          }};
}

}  // namespace device_gui::cli

/*
 * Turns the program's arguments into StartupOptions with CLI11 and builds the texts that start-up
 * needs from them: the log's start line with the token masked, the window title, the new-version
 * message and the running program's full path. parse_command_line returns either the options or a
 * message with an exit status, so the caller decides what to print and whether to quit. The
 * argc/argv form drops the program name and forwards to the vector form.
 */
#include "device_gui/ops/startup.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "packaging/version/velmora_version.hpp"

namespace device_gui::ops {

ParsedCommandLine parse_command_line(const std::vector<std::string>& args, const std::string& default_token) {
  StartupOptions options;
  options.dms_token = default_token;

  // The help names the program; the tool's own description follows.
  CLI::App app{"Velmora " + std::string(PROGRAM_VERSION) + ": " + std::string(PARSER_DESCRIPTION) +
                   " for Nimba sensors",
               "velmora"};
  // On a parse error, the help text is printed after the error message.
  app.failure_message(CLI::FailureMessage::help);
  app.set_version_flag("--version", "velmora " + std::string(velmora::version_text()),
                       "Print the program's version and exit");
  // No default shown: the default is the configured token, a secret.
  app.add_option("--dms-token", options.dms_token, "Device Management Server Auth Token to use.");
  app.add_flag("--debug", options.debug, "Write debug records into the log file (and error traces)");
  app.add_flag("--history-download", options.history_download,
               "Download tab: also download the preview (history) data of measuring sensors");
  app.add_flag("--simulate", options.simulate, "Run against the built-in simulator");
  // --view takes one or more file names, with no upper limit.
  app.add_option("--view", options.view_files, "Open recording files (CSV) in the data viewer, without the main window")
      ->expected(1, -1);

  ParsedCommandLine result;
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 consumes from the back
  try {
    app.parse(std::move(reversed));
    // Options are copied only after a parse succeeds, so on help, version or error, result.options
    // stays empty.
    result.options = options;
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // app.exit writes help, version or the error into the two streams and returns 0 for help and
    // version; any other code becomes 2. For example, "--bogus" gives 2.
    int code = app.exit(e, out, err);
    result.exit_code = code == 0 ? 0 : 2;
    result.out = out.str();
    result.err = err.str();
  }
  return result;
}

ParsedCommandLine parse_command_line(int argc, const char* const* argv, const std::string& default_token) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args, default_token);
}

std::string masked_args_text(const StartupOptions& options) {
  nlohmann::ordered_json args;
  // Shows only whether a token was configured, never the token itself.
  args["dms_token"] = options.dms_token.empty() ? std::string() : std::string(MASKED_TOKEN);
  args["debug"] = options.debug;
  if (options.history_download) args["history_download"] = true;
  if (options.simulate) args["simulate"] = true;
  if (!options.view_files.empty()) args["view"] = options.view_files;
  // A compact single line; invalid UTF-8 in file names is replaced rather than thrown on.
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string start_line(std::string_view version, std::string_view program_path, const StartupOptions& options) {
  return "Velmora v" + std::string(version) + " (" + std::string(program_path) + ") started with args " +
         masked_args_text(options);
}

std::string window_title(std::string_view version) { return "Velmora (v" + std::string(version) + ")"; }

std::string new_version_text(const std::optional<std::string>& info, std::string_view download_page_url) {
  if (info) return *info;
  return "Please contact Dovrana or visit\n" + std::string(download_page_url) +
         "\nto receive an update of this software.";
}

std::string program_path(const char* argv0) {
  std::error_code ec;
#if defined(__linux__)
  // On Linux the link names the real executable even when it was started by a relative path or
  // through PATH; on failure, or on other systems, argv0 is used.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.string();
#endif
  if (argv0 == nullptr) return {};
  auto absolute = std::filesystem::absolute(argv0, ec);
  // argv0 is resolved against the current directory; if that fails, it is returned as given.
  return ec ? std::string(argv0) : absolute.lexically_normal().string();
}

}  // namespace device_gui::ops

// The start-up logic of the `velmora` program that needs no window: the
// command line, the start line written to the log (token masked), the window
// title and the text of the new-version box. `main` strings these together;
// keeping them here lets tests check them without starting a process.
//
// Thread safety: pure functions; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device_gui::ops {

inline constexpr std::string_view PROGRAM_VERSION = VELMORA_VERSION;
inline constexpr std::string_view PARSER_DESCRIPTION = "Update and Recording Tool";
inline constexpr std::string_view MASKED_TOKEN = "*****";

struct StartupOptions {
  std::string dms_token;
  bool debug = false;
  bool history_download = false;
  // Run against the in-process simulated world (see simulator/simulation.hpp).
  bool simulate = false;
  // `--view FILE...`: open these recording files in the data viewer alone.
  std::vector<std::string> view_files;
};

// The outcome of parsing: options to go on with, or a text to print and an
// exit status (help: 0 on stdout; a bad option: non-zero, the message and the
// usage on stderr).
struct ParsedCommandLine {
  std::optional<StartupOptions> options;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Parses the arguments after the program name. `default_token` is the
// default of --dms-token; it never appears in the help text.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, const std::string& default_token);
ParsedCommandLine parse_command_line(int argc, const char* const* argv, const std::string& default_token);

// The options as written into the start line, in a JSON object:
// the token "*****" when set (an empty one stays empty), `history_download`
// `simulate` and `view` only when given, `debug` always.
std::string masked_args_text(const StartupOptions& options);

// "Velmora v%s (%s) started with args %s".
std::string start_line(std::string_view version, std::string_view program_path, const StartupOptions& options);

// "Velmora (v%s)".
std::string window_title(std::string_view version);

// The message of the new-version box: the server's text, or the fallback
// naming the download page.
std::string new_version_text(const std::optional<std::string>& info, std::string_view download_page_url);

// The full path of the running program file (argv0 when it cannot be found).
std::string program_path(const char* argv0);

}  // namespace device_gui::ops

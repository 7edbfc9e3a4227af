// The per-user data directory and the program's log file.
//
// `join_to_log_dir` places per-user files (the log file, the groups file) in
// the platform's data directory and creates that directory. `configure_log_file`
// attaches the one log file "nimbatool.log" (append mode, never truncated) to
// the shared sinks of firmware_api/log.hpp, so every named logger of the
// library and the application writes into it, and sets the root level to
// INFO. It also caps the BGAPI host library's logger "bgapi" at WARNING here,
// at the one place the log is set up, so packet dumps never reach the file,
// also in debug mode (a logger with a level of its own does not follow the
// root level).
//
// Thread safety: call `configure_log_file` once from the main thread at start;
// `join_to_log_dir` may be called from any thread. Logging itself is safe
// from every thread (records are written whole).
#pragma once

#include <spdlog/common.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace device_gui::ops {

inline constexpr std::string_view LOG_FILE_NAME = "nimbatool.log";
// The logger of the BGAPI host library, capped at WARNING.
inline constexpr std::string_view BGAPI_LOGGER = "bgapi";

enum class Platform { MACOS, LINUX, WINDOWS, OTHER };

// The platform this program was built for.
Platform current_platform();

// Reads an environment variable; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The per-user data directory for `platform`:
//   macOS    home/"Library/Application Support"/"Dovrana/Velmora"
//   Linux    $XDG_CONFIG_HOME, else home/".config", then "Dovrana/Velmora"
//   Windows  %LOCALAPPDATA%, else home/"AppData/Local", then "Programs/Dovrana/Velmora"
//   other    "."
// An environment variable set to the empty string counts as not set.
std::filesystem::path data_dir_for(Platform platform, const EnvLookup& env, const std::filesystem::path& home);

// The data directory joined with `path`, creating the directory of the result
// with all missing parents. Throws IOError when it cannot be created.
std::string join_to_log_dir_for(Platform platform, const EnvLookup& env, const std::filesystem::path& home,
                                std::string_view path);
// The same for this machine: compile-time platform, process environment, home.
std::string join_to_log_dir(std::string_view path);

// Attaches the append-mode log file at `file` to the shared sinks, sets the
// root level to INFO and caps "bgapi" at WARNING. Throws IOError when the file
// cannot be opened. Returns the sink (tests remove it again).
spdlog::sink_ptr configure_log_file(const std::filesystem::path& file);
// The same with join_to_log_dir(LOG_FILE_NAME).
spdlog::sink_ptr configure_log_file();

}  // namespace device_gui::ops

/*
 * Finds the per-user data directory and opens the application's log file inside it. The directory
 * choice is kept free of the process environment (`data_dir_for` and `join_to_log_dir_for` take
 * the platform, an environment lookup and a home path), so it can be checked for any platform.
 * `join_to_log_dir` fills these in for this machine. `configure_log_file` then adds an append-mode
 * file sink to the shared loggers and sets their levels.
 */
#include "device_gui/ops/app_log.hpp"

#include <spdlog/sinks/basic_file_sink.h>

#include <cstdlib>
#include <system_error>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ops {
namespace fs = std::filesystem;
namespace log = quarnel_firmware_api::log;
using quarnel_firmware_api::IOError;

namespace {

// An unset variable gives nullopt. A variable set to the empty string gives an empty string, and
// callers treat that as unset.
std::optional<std::string> process_env(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  return std::nullopt;
}

// Looks in this order: USERPROFILE (Windows) or HOME, then the password entry of the current user
// (not on Windows). When nothing is found it falls back to the working directory ".".
fs::path home_dir() {
#if defined(_WIN32)
  if (auto profile = process_env("USERPROFILE"); profile && !profile->empty()) return *profile;
#else
  if (auto home = process_env("HOME"); home && !home->empty()) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
#endif
  return ".";
}

// An empty value counts as unset. For example, XDG_CONFIG_HOME="" gives `fallback`.
fs::path env_or(const EnvLookup& env, std::string_view name, const fs::path& fallback) {
  auto value = env(name);
  return value && !value->empty() ? fs::path(*value) : fallback;
}

}  // namespace

Platform current_platform() {
#if defined(__APPLE__)
  return Platform::MACOS;
#elif defined(_WIN32)
  return Platform::WINDOWS;
#elif defined(__linux__)
  return Platform::LINUX;
#else
  return Platform::OTHER;
#endif
}

// Example: on Linux with XDG_CONFIG_HOME unset and home "/home/u", the result is
// "/home/u/.config/Dovrana/Velmora".
fs::path data_dir_for(Platform platform, const EnvLookup& env, const fs::path& home) {
  switch (platform) {
    case Platform::MACOS:
      return home / "Library" / "Application Support" / "Dovrana" / "Velmora";
    case Platform::LINUX:
      return env_or(env, "XDG_CONFIG_HOME", home / ".config") / "Dovrana" / "Velmora";
    case Platform::WINDOWS:
      return env_or(env, "LOCALAPPDATA", home / "AppData" / "Local") / "Programs" / "Dovrana" / "Velmora";
    case Platform::OTHER:
      break;
  }
  return ".";
}

std::string join_to_log_dir_for(Platform platform, const EnvLookup& env, const fs::path& home, std::string_view path) {
  // Example: `path` "nimbatool.log" joins to ".../Velmora/nimbatool.log", and its parent
  // ".../Velmora" is created. A `path` containing subfolders creates those folders as well.
  auto joined = data_dir_for(platform, env, home) / fs::path(path);
  auto dir = joined.parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    // `create_directories` reports no error when the directory already exists. The `is_directory`
    // check catches a path that exists as a file, which would otherwise pass silently.
    if (ec || !fs::is_directory(dir))
      throw IOError("Could not create the data directory " + dir.string() + ": " +
                    (ec ? ec.message() : std::string("not a directory")));
  }
  return joined.string();
}

std::string join_to_log_dir(std::string_view path) {
  return join_to_log_dir_for(current_platform(), process_env, home_dir(), path);
}

spdlog::sink_ptr configure_log_file(const fs::path& file) {
  spdlog::sink_ptr sink;
  try {
    // The file is appended to (`truncate=false`), so earlier runs stay in it. Opening failures
    // from spdlog are rethrown as IOError.
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), /*truncate=*/false);
  } catch (const spdlog::spdlog_ex& e) {
    throw IOError("Could not open the log file " + file.string() + ": " + e.what());
  }
  log::add_sink(sink);
  log::set_level(log::ROOT, spdlog::level::info);
  // The bgapi level is set after the root level, so the cap on "bgapi" is not overwritten by the
  // root setting.
  log::set_level(BGAPI_LOGGER, spdlog::level::warn);
  return sink;
}

spdlog::sink_ptr configure_log_file() { return configure_log_file(join_to_log_dir(LOG_FILE_NAME)); }

}  // namespace device_gui::ops

// Named loggers shared by the library and the application.
//
// Every logger writes to one shared sink list (the application adds its log
// file, tests may add a memory sink). A logger has an optional level of its
// own; without one it follows the root logger's level, as named loggers of a
// hierarchy do. Line layout of the shared sinks:
//   "%Y-%m-%d %H:%M:%S [LEVEL] message"
// with the level names DEBUG, INFO, WARNING, ERROR, CRITICAL. Logger names are
// not written into the lines.
//
// Thread safety: every function may be called from any thread; each record is
// written whole.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel_firmware_api::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The root logger's name. `get("")` also gives the root logger.
inline constexpr std::string_view ROOT = "root";

// The logger of that name, created on first use.
Logger get(std::string_view name);
// The root logger: the application's modules log on it directly.
Logger root();

// Sets a logger's own level (for the root logger this also moves every
// logger that has no level of its own).
void set_level(std::string_view name, spdlog::level::level_enum level);
// Forgets a logger's own level; it follows the root level again.
void clear_level(std::string_view name);
// The logger's own level, if it has one.
std::optional<spdlog::level::level_enum> own_level(std::string_view name);

// True when the logger's own level is DEBUG (decides whether error traces
// are written).
bool is_debug(std::string_view name = ROOT);
// Sets the logger's own level to DEBUG.
void set_debug(std::string_view name = ROOT);

// Adds a sink to the shared list; it gets the common line layout.
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);
// The line layout as a formatter, for sinks that want it.
std::unique_ptr<spdlog::formatter> make_formatter();

// The trace text of an exception: its kind and text, then each nested cause
// on a line of its own ("  caused by Kind: text").
std::string format_trace(std::exception_ptr error);

// Logs `message` at `level`, followed on further lines by the trace of
// `error` when `with_trace` is true.
void log_error(const Logger& logger, spdlog::level::level_enum level, std::string_view message,
               const std::exception_ptr& error, bool with_trace = true);

}  // namespace quarnel_firmware_api::log

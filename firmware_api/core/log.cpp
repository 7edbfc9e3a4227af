/*
 * Keeps a process-wide registry of named spdlog loggers that all write through one shared
 * distribution sink. A logger's level is its own level if one was set, otherwise the root level.
 * Every level change reapplies this rule to all cached loggers under the registry mutex. Sinks
 * added later get the common line layout, with upper-case level names from a custom pattern flag,
 * and errors are logged with a trace following nested causes.
 */
#include "firmware_api/core/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

#include <map>
#include <mutex>

#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api::log {
namespace {

// Upper-case level names in the style of the log file: WARNING, not "warn".
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  // Both trace and debug print as DEBUG; off and any other value print as NOTSET.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "NOTSET";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

struct Registry {
  std::mutex mutex;
  // Every logger shares this one sink, so adding or removing a sink affects all loggers at once.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, Logger, std::less<>> loggers;
  std::map<std::string, spdlog::level::level_enum, std::less<>> own_levels;
  spdlog::level::level_enum root_level = spdlog::level::info;

  // The shared sink passes everything, so filtering happens only at each logger's level.
  Registry() { sinks->set_level(spdlog::level::trace); }

  // An empty name and "root" both name the same logger.
  std::string key(std::string_view name) const { return name.empty() ? std::string(ROOT) : std::string(name); }

  spdlog::level::level_enum effective(const std::string& name) const {
    auto it = own_levels.find(name);
    return it != own_levels.end() ? it->second : root_level;
  }

  Logger get_locked(const std::string& name) {
    auto it = loggers.find(name);
    if (it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, sinks);
    logger->set_level(effective(name));
    // Flushing at trace level flushes after every record.
    logger->flush_on(spdlog::level::trace);
    // Cached so each get of a name returns the same logger object, whose level apply_levels later
    // adjusts.
    loggers.emplace(name, logger);
    return logger;
  }

  void apply_levels() {
    for (auto& [name, logger] : loggers) logger->set_level(effective(name));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

}  // namespace

Logger get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.get_locked(r.key(name));
}

Logger root() { return get(ROOT); }

void set_level(std::string_view name, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto key = r.key(name);
  // For the root, both the root level and an own-level entry are stored. apply_levels then moves
  // every logger without an own level.
  if (key == ROOT) r.root_level = level;
  r.own_levels[key] = level;
  r.apply_levels();
}

void clear_level(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto key = r.key(name);
  if (key == ROOT) return;  // the root logger always has a level
  r.own_levels.erase(key);
  r.apply_levels();
}

std::optional<spdlog::level::level_enum> own_level(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto key = r.key(name);
  if (key == ROOT) return r.root_level;
  auto it = r.own_levels.find(key);
  if (it == r.own_levels.end()) return std::nullopt;
  return it->second;
}

bool is_debug(std::string_view name) {
  auto level = own_level(name);
  // Only an own level counts, so a named logger without one is not debug even when the root level
  // is debug.
  return level && *level <= spdlog::level::debug;
}

void set_debug(std::string_view name) { set_level(name, spdlog::level::debug); }

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UpperLevelFlag>('*');
  // The '*' flag is UpperLevelFlag, giving e.g. "[WARNING]".
  formatter->set_pattern("%Y-%m-%d %H:%M:%S [%*] %v");
  return formatter;
}

void add_sink(spdlog::sink_ptr sink) {
  sink->set_formatter(make_formatter());
  // dist_sink_mt guards its sink list with its own mutex, so the registry mutex is not taken here.
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

std::string format_trace(std::exception_ptr error) {
  std::string out;
  bool first = true;
  // Each pass reports one exception and moves to its nested cause, e.g. "Traceback: IOError: port
  // closed\n  caused by ValueError: bad reply". A non-standard exception ends the chain.
  while (error) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      out += first ? "Traceback: " : "\n  caused by ";
      out += exception_to_oneliner(e);
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        next = std::current_exception();
      }
    } catch (...) {
      out += first ? "Traceback: " : "\n  caused by ";
      out += "unknown exception";
    }
    first = false;
    error = next;
  }
  return out;
}

void log_error(const Logger& logger, spdlog::level::level_enum level, std::string_view message,
               const std::exception_ptr& error, bool with_trace) {
  if (with_trace && error) {
    logger->log(level, "{}\n{}", message, format_trace(error));
  } else {
    logger->log(level, "{}", message);
  }
}

}  // namespace quarnel_firmware_api::log

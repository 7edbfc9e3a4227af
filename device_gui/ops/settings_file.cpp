#include "device_gui/ops/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "device_gui/ops/app_log.hpp"
#include "device_gui/ops/settings.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ops {
namespace {

namespace qfa = quarnel_firmware_api;

// What one read of the file gave.
struct Loaded {
  std::filesystem::path path;
  std::map<std::string, std::string, std::less<>> values;
  std::optional<std::string> problem;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::optional<Loaded>& cache() {
  static std::optional<Loaded> loaded;
  return loaded;
}

std::string problem_text(const std::filesystem::path& path, std::size_t line, std::string_view reason) {
  if (line == 0) return fmt::format("{}: {}", path.string(), reason);
  return fmt::format("{}:{}: {}", path.string(), line, reason);
}

// The file's whole text; none when it does not exist. Throws IOError (with
// errno's text) when it exists but cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
  if (std::filesystem::is_directory(path, ec)) throw qfa::IOError(problem_text(path, 0, "is a folder, not a file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qfa::IOError(problem_text(path, 0, fmt::format("cannot be read: {}", std::strerror(errno))));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw qfa::IOError(problem_text(path, 0, "cannot be read"));
  return buffer.str();
}

// The text form of a node for `key`, checked as `check_setting_value` checks
// (folders are not created while reading). Throws ValueError with the reason.
std::string node_text(const SettingKey& key, const toml::node& node) {
  std::string text;
  switch (key.kind) {
    case ValueKind::URL:
    case ValueKind::FOLDER:
      if (!node.is_string()) throw qfa::ValueError(key.key + " must be a string");
      text = node.value<std::string>().value_or("");
      break;
    case ValueKind::BOOLEAN:
      if (!node.is_boolean()) throw qfa::ValueError(key.key + " must be true or false");
      text = *node.value<bool>() ? "true" : "false";
      break;
    case ValueKind::SECONDS:
      if (!node.is_number()) throw qfa::ValueError(key.key + " must be a number of seconds");
      text = fmt::format("{}", *node.value<double>());
      break;
  }
  return check_setting_value(key.key, text, false);
}

Loaded load(const std::filesystem::path& path) {
  Loaded out;
  out.path = path;
  try {
    const auto text = read_text(path);
    if (!text) return out;
    toml::table table;
    try {
      table = toml::parse(*text, path.string());
    } catch (const toml::parse_error& e) {
      out.problem = problem_text(path, e.source().begin.line, e.description());
      return out;
    }
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& [name, node] : table) {
      const auto* key = find_setting_key(name.str());
      if (key == nullptr) continue;  // kept on write, used by nobody here
      try {
        values[key->key] = node_text(*key, node);
      } catch (const std::exception& e) {
        out.problem = problem_text(path, node.source().begin.line, e.what());
        return out;
      }
    }
    out.values = std::move(values);
  } catch (const std::exception& e) {
    out.problem = e.what();
  }
  return out;
}

// The loaded file for the current data folder, read (and its problem logged)
// when it was not yet, or when the data folder moved (tests point it
// elsewhere). Call with the lock held.
const Loaded& current() {
  std::filesystem::path path;
  try {
    path = settings_file_path();
  } catch (const std::exception&) {
    // No data folder: no file to read. A setting read never throws for it
    // (the log file, in the same folder, reports it at start).
    static thread_local Loaded none;
    none = Loaded{};
    return none;
  }
  auto& loaded = cache();
  if (!loaded || loaded->path != path) {
    loaded = load(path);
    if (loaded->problem)
      qfa::log::root()->warn("{}{}", SETTINGS_FILE_UNUSABLE_TEXT, *loaded->problem);
  }
  return *loaded;
}

// `key = value` as the TOML library writes it.
std::string assignment_line(const SettingKey& key, const std::string& value) {
  toml::table one;
  switch (key.kind) {
    case ValueKind::URL:
    case ValueKind::FOLDER:
      one.insert(key.key, value);
      break;
    case ValueKind::BOOLEAN:
      one.insert(key.key, value == "true");
      break;
    case ValueKind::SECONDS:
      one.insert(key.key, std::stod(value));
      break;
  }
  std::ostringstream out;
  out << one;
  return out.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

// The text with one change made line by line: the top-level "key = ..." line
// replaced or removed, or a new one put before the first table. The caller
// checks that the result means what was meant.
std::string edit_lines(const std::string& text, const std::string& key, const std::optional<std::string>& line) {
  auto lines = split_lines(text);
  std::size_t first_table = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trimmed(lines[i]).starts_with("[")) {
      first_table = i;
      break;
    }
  }
  for (std::size_t i = 0; i < first_table; ++i) {
    const auto t = trimmed(lines[i]);
    if (!t.starts_with(key)) continue;
    const auto rest = trimmed(std::string_view(t).substr(key.size()));
    if (!rest.starts_with("=")) continue;
    if (line)
      lines[i] = *line;
    else
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    return join_lines(lines);
  }
  if (line) {
    // After the last key line above the first table, so a new key does not
    // land inside a comment block that introduces a table.
    std::size_t at = 0;
    for (std::size_t i = 0; i < first_table; ++i) {
      const auto t = trimmed(lines[i]);
      if (!t.empty() && !t.starts_with("#")) at = i + 1;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), *line);
  }
  return join_lines(lines);
}

void set_in_table(toml::table& table, const SettingKey& key, const std::optional<std::string>& value) {
  if (!value) {
    table.erase(key.key);
    return;
  }
  switch (key.kind) {
    case ValueKind::URL:
    case ValueKind::FOLDER:
      table.insert_or_assign(key.key, *value);
      break;
    case ValueKind::BOOLEAN:
      table.insert_or_assign(key.key, *value == "true");
      break;
    case ValueKind::SECONDS:
      table.insert_or_assign(key.key, std::stod(*value));
      break;
  }
}

void fsync_folder(const std::filesystem::path& dir) {
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Temporary file in the same folder, fsync, rename over `path`, fsync the
// folder. Throws IOError naming the step that failed; the old file stays.
void write_atomically(const std::filesystem::path& path, const std::string& text) {
  const auto dir = path.parent_path();
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw qfa::IOError(fmt::format("Cannot write {}: {}", path.string(), std::strerror(errno)));
  std::string failed;
  int err = 0;
  struct stat old {};
  const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (::fchmod(fd, mode) != 0) failed = "cannot set permissions", err = errno;
  std::size_t done = 0;
  while (failed.empty() && done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed = "writing failed", err = errno;
    else done += static_cast<std::size_t>(n);
  }
  if (failed.empty() && ::fsync(fd) != 0) failed = "flushing failed", err = errno;
  if (::close(fd) != 0 && failed.empty()) failed = "closing failed", err = errno;
  if (failed.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) failed = "replacing the file failed", err = errno;
  if (!failed.empty()) {
    ::unlink(tmp.c_str());
    throw qfa::IOError(fmt::format("Cannot write {}: {}: {}", path.string(), failed, std::strerror(err)));
  }
  fsync_folder(dir);
}

}  // namespace

std::filesystem::path settings_file_path() { return join_to_log_dir(SETTINGS_FILE_NAME); }

std::optional<std::string> settings_file_problem() {
  const std::lock_guard lock(cache_mutex());
  return current().problem;
}

std::optional<std::string> settings_file_value(std::string_view key) {
  const std::lock_guard lock(cache_mutex());
  const auto& loaded = current();
  if (auto it = loaded.values.find(key); it != loaded.values.end()) return it->second;
  return std::nullopt;
}

void reload_settings_file() {
  const std::lock_guard lock(cache_mutex());
  cache().reset();
}

SaveResult save_settings(const std::vector<SettingChange>& changes) {
  std::vector<std::pair<const SettingKey*, std::optional<std::string>>> checked;
  for (const auto& [name, value] : changes) {
    const auto& key = require_setting_key(name);
    checked.emplace_back(&key, value ? std::optional(check_setting_value(name, *value)) : std::nullopt);
  }

  const std::lock_guard lock(cache_mutex());
  SaveResult result;
  result.file = settings_file_path();
  std::string text = read_text(result.file).value_or("");
  toml::table table;
  try {
    table = toml::parse(text, result.file.string());
  } catch (const toml::parse_error&) {
    // Not TOML: nothing in it can be kept as a value, but the user's text is
    // kept beside the new file.
    result.broken_copy = result.file;
    result.broken_copy->replace_filename(std::string(SETTINGS_FILE_NAME) + ".broken");
    write_atomically(*result.broken_copy, text);
    text.clear();
  }
  for (const auto& [key, value] : checked) {
    set_in_table(table, *key, value);
    std::optional<std::string> line;
    if (value) line = assignment_line(*key, *value);
    auto edited = edit_lines(text, key->key, line);
    bool same = false;
    try {
      same = toml::parse(edited) == table;
    } catch (const toml::parse_error&) {
    }
    if (same) {
      text = std::move(edited);
    } else {
      std::ostringstream out;
      out << table << "\n";
      text = out.str();
    }
  }
  write_atomically(result.file, text);
  cache() = load(result.file);
  return result;
}

}  // namespace device_gui::ops

/*
 * Runs the environment checks of a diagnosis command and renders their results. Each check appends
 * CheckLine values (check name, level, what was found, how to mend it) to one vector. run_doctor
 * calls the checks in a fixed order: dongles and their ports, the configured servers, the token,
 * two folders, the settings file, the time zone and the keyring. Problems become lines rather than
 * exceptions: the server, token and time-zone probes catch what their calls throw, so a failing
 * probe does not stop the later ones. The lines can be printed as text or as a JSON array, and
 * any_failed tells whether any line is a failure.
 */
#include "device_gui/ops/doctor.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device_gui/ops/app_log.hpp"
#include "device_gui/ops/dms_settings.hpp"
#include "device_gui/ops/dms_token.hpp"
#include "device_gui/ops/download.hpp"
#include "device_gui/ops/settings.hpp"
#include "device_gui/ops/settings_file.hpp"
#include "firmware_api/ble/dongle_ports.hpp"
#include "firmware_api/cloud/dms.hpp"
#include "firmware_api/cloud/http_client.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/sensor/time_util.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
namespace fs = std::filesystem;

namespace {

// Builders for one CheckLine. An ok line has an empty fix, which check_line_text then leaves out.
CheckLine ok(std::string check, std::string what) { return {std::move(check), CheckLevel::OK, std::move(what), {}}; }
CheckLine warn(std::string check, std::string what, std::string fix) {
  return {std::move(check), CheckLevel::WARN, std::move(what), std::move(fix)};
}
CheckLine fail(std::string check, std::string what, std::string fix) {
  return {std::move(check), CheckLevel::FAIL, std::move(what), std::move(fix)};
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

const std::string PERMISSION_FIX = fmt::format(
    "install the udev rule {} (cmake --install puts it in lib/udev/rules.d; then 'sudo udevadm control --reload' "
    "and plug the dongle in again) or join the dialout group with '{}' and log in again",
    UDEV_RULE_NAME, DIALOUT_COMMAND);

CheckLine check_port(const std::string& port) {
  // O_NOCTTY keeps the port from becoming a controlling terminal and O_NONBLOCK keeps open from
  // waiting on the line. The port is only probed and closed again.
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EACCES || error == EPERM) {
      return fail("port", fmt::format("{}: no permission to open it", port), PERMISSION_FIX);
    }
    // EBUSY falls through to the holder search below, the same as a held lock.
    if (error != EBUSY) {
      return fail("port", fmt::format("{}: cannot be opened ({})", port, errno_text(error)),
                  "plug the dongle in again; check 'dmesg' for USB errors");
    }
  } else {
    // The same lock the BGAPI host takes when it opens a dongle.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    // Only a flock failure with EWOULDBLOCK counts as held. A lock that was taken is released by
    // the close above.
    if (!held) return ok("port", fmt::format("{}: opens", port));
  }
  // Looks for processes that have the device open. When none is visible, the message says "another
  // program", for example when the holder belongs to another user.
  const auto holders = port_holders(port);
  std::string who = "another program";
  if (!holders.empty()) {
    who.clear();
    for (const auto& holder : holders) who += (who.empty() ? "" : ", ") + holder;
  }
  return fail("port", fmt::format("{}: in use by {}", port, who),
              holders.empty() ? "close the program that uses the dongle (velmora, velmora-cli or a serial terminal)"
                              : "close " + who + " or give it another dongle");
}

// Free space where files of `folder` would go (its nearest existing parent).
std::optional<unsigned long long> free_bytes(fs::path folder) {
  std::error_code ec;
  while (!folder.empty() && !fs::exists(folder, ec)) folder = folder.parent_path();
  // Walks up while the path is missing, for example from /a/b/c to /a. A relative path with no
  // existing part becomes ".", and an error from space gives no value.
  const auto space = fs::space(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return std::nullopt;
  return space.available;
}

// Decimal gigabytes with one digit: 2500000000 bytes gives "2.5 GB".
std::string gigabytes(unsigned long long bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9); }

// Writable without leaving anything behind: an existing folder takes a
// probe file (removed at once); a missing one will be created by the tool,
// so its nearest existing parent must let us.
std::optional<std::string> folder_write_problem(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    // mkstemp replaces the XXXXXX with a unique suffix, so the probe never overwrites an existing
    // file.
    std::string probe = (folder / ".velmora_probe_XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return errno_text(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
  }
  // An existing path that is not a directory cannot become the folder.
  if (fs::exists(folder, ec)) return std::string("not a folder");
  fs::path parent = folder.parent_path();
  while (!parent.empty() && !fs::exists(parent, ec)) parent = parent.parent_path();
  if (parent.empty()) parent = ".";
  // Creating folders below the nearest existing parent needs both write and search rights there;
  // access tests them with the real user id.
  if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    return fmt::format("it cannot be created in {} ({})", parent.string(), errno_text(errno));
  }
  return std::nullopt;
}

void check_folder(std::vector<CheckLine>& lines, const std::string& check, const std::string& label,
                  const fs::path& folder) {
  // A folder that is not writable ends the check here, with no free-space line.
  if (const auto problem = folder_write_problem(folder)) {
    lines.push_back(fail(check, fmt::format("{} {} is not writable ({})", label, folder.string(), *problem),
                         "choose another folder or give yourself write access to it"));
    return;
  }
  lines.push_back(ok(check, fmt::format("{} {} is writable", label, folder.string())));
  const auto available = free_bytes(folder);
  if (!available) {
    lines.push_back(warn("free_space", fmt::format("free space in {} unknown", folder.string()), "check 'df -h'"));
  } else if (*available < LOW_SPACE_BYTES) {
    lines.push_back(warn("free_space", fmt::format("only {} free in {}", gigabytes(*available), folder.string()),
                         "free some space there (recordings take several MB each)"));
  } else {
    lines.push_back(ok("free_space", fmt::format("{} free in {}", gigabytes(*available), folder.string())));
  }
}

// A file that cannot be used leaves every value at its built-in one, which
// is worth a failure: the user's addresses and folder are silently not used.
void check_settings_file(std::vector<CheckLine>& lines) {
  const auto path = settings_file_path();
  // This is checked first; only when no problem is reported does a missing file count as the ok
  // case of built-in values.
  if (const auto problem = settings_file_problem()) {
    lines.push_back(fail("settings_file", fmt::format("settings file cannot be used, built-in values apply: {}", *problem),
                         "mend the line named, or save from 'velmora-cli config set' or Preferences to rewrite it"));
    return;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    lines.push_back(ok("settings_file", fmt::format("no settings file at {}: built-in values apply", path.string())));
    return;
  }
  lines.push_back(ok("settings_file", fmt::format("settings file {} is readable", path.string())));
}

void check_servers(std::vector<CheckLine>& lines) {
  // One time-out per request: for example, 2.5 s becomes 2500 ms, and fractions of a millisecond
  // are cut off.
  const double timeout_s = seconds_setting(DOCTOR_TIMEOUT_SETTING, DEFAULT_DOCTOR_TIMEOUT_S);
  qfa::HttpOptions options;
  options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  const Setting servers[] = {Setting::DMS_API_URL, Setting::VERSION_URL, Setting::UPLOAD_URL, Setting::CLOUD_APP_URL};
  for (const auto setting : servers) {
    const std::string name(setting_name(setting));
    // An empty setting is a warning, not a failure, and nothing is contacted for it.
    if (setting_value(setting).empty()) {
      lines.push_back(warn("server", name + " is not configured", "set " + name + " (see the README's settings)"));
      continue;
    }
    try {
      // require_url may throw for an unusable value. The handler below therefore prints the raw
      // setting value, since `url` does not exist there.
      const auto url = require_url(setting);
      // Any answer will do: the server is there and its certificate is valid.
      const auto response = qfa::http_get(url, options);
      lines.push_back(ok("server", fmt::format("{} {} answers (HTTP {})", name, url, response.status)));
    } catch (const std::exception& e) {
      lines.push_back(fail("server", fmt::format("{} {}: {}", name, setting_value(setting), qfa::exception_to_oneliner(e)),
                           "check the network, the address and, for a certificate error, the system's CA "
                           "certificates and clock"));
    }
  }
}

void check_token(std::vector<CheckLine>& lines, const DoctorInputs& inputs) {
  ResolvedToken token;
  try {
    // A refused token file raises IOError inside resolve_dms_token. It becomes a failure line
    // carrying that message's own advice.
    token = resolve_dms_token(inputs.command_line_token);
  } catch (const std::exception& e) {
    lines.push_back(fail("token", fmt::format("DMS token: {}", e.what()), "follow the advice in the message"));
    return;
  }
  if (token.source == TokenSource::NONE) {
    lines.push_back(fail("token", "DMS token: not set", "store it with 'velmora-cli token set'"));
    return;
  }
  const std::string where(token_status_text(token.source));
  try {
    // A channel-list request tests the token against the server. Only a refusal marks the token as
    // wrong; any other error leaves it unchecked.
    const auto channels = dms_channel_list(token.value);
    lines.push_back(ok("token", fmt::format("DMS token: {}, accepted by the server", where)));
  } catch (const qfa::ApiPermissionDenied&) {
    lines.push_back(fail("token", fmt::format("DMS token: {}, refused by the server", where),
                         "store the right token with 'velmora-cli token set'"));
  } catch (const std::exception& e) {
    lines.push_back(fail("token", fmt::format("DMS token: {}, not checked ({})", where, qfa::exception_to_oneliner(e)),
                         "make the device management server reachable (see its line)"));
  }
}

void check_time_zone(std::vector<CheckLine>& lines) {
  try {
    const auto zone = qfa::local_zone();
    const auto now = std::chrono::time_point_cast<qfa::Microseconds>(std::chrono::system_clock::now());
    const auto offset = zone->utc_offset(now).count();
    // The offset is in seconds with its sign handled apart: -16200 s gives 270 minutes, printed as
    // UTC-04:30.
    const auto minutes = (offset < 0 ? -offset : offset) / 60;
    lines.push_back(ok("time_zone", fmt::format("CSV files carry the time zone {} ({}, UTC{}{:02}:{:02})", zone->name(),
                                                zone->abbreviation(now), offset < 0 ? '-' : '+', minutes / 60,
                                                minutes % 60)));
  } catch (const std::exception& e) {
    // A zone that cannot be read is only a warning and does not count in any_failed.
    lines.push_back(warn("time_zone", fmt::format("the local time zone cannot be read ({})", e.what()),
                         "set TZ or /etc/localtime (timedatectl set-timezone ZONE)"));
  }
}

void check_keyring(std::vector<CheckLine>& lines) {
  const auto read = keyring_read_token();
  // Reachable includes a keyring that holds no token entry. Only an unreachable service warns, and
  // the warning names the file used instead.
  if (read.reachable) {
    lines.push_back(ok("keyring", "the system keyring is reachable"));
  } else {
    lines.push_back(warn("keyring", fmt::format("no keyring service reachable ({})", read.error),
                         "the token is kept in the private file " + token_file_path().string() +
                             " instead; on a desktop, start its keyring (Secret Service)"));
  }
}

}  // namespace

// Any level other than OK and WARN, FAIL included, reads as "fail".
std::string_view check_level_text(CheckLevel level) {
  switch (level) {
    case CheckLevel::OK:
      return "ok";
    case CheckLevel::WARN:
      return "warn";
    case CheckLevel::FAIL:
      break;
  }
  return "fail";
}

std::string check_line_text(const CheckLine& line) {
  std::string text = std::string(check_level_text(line.level)) + ": " + line.what;
  // The fix is joined with an em dash; a line with no fix ends after `what`.
  if (!line.fix.empty()) text += " \u2014 " + line.fix;
  return text;
}

std::string check_lines_json(const std::vector<CheckLine>& lines) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& line : lines) {
    all.push_back(nlohmann::ordered_json{
        {"check", line.check}, {"level", check_level_text(line.level)}, {"what", line.what}, {"fix", line.fix}});
  }
  // Indented by two spaces. Invalid UTF-8 in a message is replaced instead of making the dump
  // throw.
  return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool any_failed(const std::vector<CheckLine>& lines) {
  for (const auto& line : lines) {
    if (line.level == CheckLevel::FAIL) return true;
  }
  return false;
}

std::vector<std::string> port_holders(const std::string& port) {
  std::vector<std::string> holders;
  std::error_code ec;
  // Compares canonical paths, so a port given through a symbolic link still matches the descriptor
  // links under /proc. A port that cannot be resolved yields no holders.
  const auto target = fs::canonical(port, ec);
  if (ec) return holders;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const auto pid = process.path().filename().string();
    // Only names made up entirely of digits under /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The calling process is skipped so it never names itself.
    if (pid == std::to_string(::getpid())) continue;
    std::error_code fd_ec;
    // Other users' processes do not show their files: those stay unnamed.
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      // A descriptor whose link cannot be read gives an empty path and does not match.
      if (fs::read_symlink(fd.path(), link_ec) != target) continue;
      std::string name;
      if (FILE* comm = std::fopen((process.path() / "comm").c_str(), "r")) {
        char buffer[64] = {};
        if (std::fgets(buffer, sizeof buffer, comm)) name = buffer;
        std::fclose(comm);
      }
      while (!name.empty() && name.back() == '\n') name.pop_back();
      holders.push_back(fmt::format("{} (pid {})", name.empty() ? "a program" : name, pid));
      // One entry per process, however many descriptors it has open on the port.
      break;
    }
  }
  return holders;
}

std::vector<CheckLine> check_dongles(const DoctorInputs& inputs) {
  std::vector<CheckLine> lines;
  // A list_dongles function in the inputs replaces the USB enumeration.
  const auto ports = inputs.list_dongles ? inputs.list_dongles() : qfa::enumerate_bled112_adapters();
  if (ports.empty()) {
    lines.push_back(fail("dongles",
                         fmt::format("no BLED112 dongle found (USB id {:04x}:{:04x})", qfa::BLED112_USB_VENDOR_ID,
                                     qfa::BLED112_USB_PRODUCT_ID),
                         fmt::format("plug a dongle in; if one is plugged in, check that 'lsusb' lists {:04x}:{:04x} "
                                     "and that it appears as a serial port (/dev/ttyACM*)",
                                     qfa::BLED112_USB_VENDOR_ID, qfa::BLED112_USB_PRODUCT_ID)));
    return lines;
  }
  std::string names;
  for (const auto& port : ports) names += (names.empty() ? "" : ", ") + port;
  lines.push_back(ok("dongles", fmt::format("{} BLED112 dongle(s): {}", ports.size(), names)));
  // Each port found then gets its own open-and-lock line after the summary line.
  for (const auto& port : ports) lines.push_back(check_port(port));
  return lines;
}

std::vector<CheckLine> run_doctor(const DoctorInputs& inputs) {
  auto lines = check_dongles(inputs);
  check_servers(lines);
  check_token(lines, inputs);
  // An empty save folder in the inputs means the default save path.
  check_folder(lines, "save_folder", "save folder", inputs.save_folder.empty() ? default_savepath() : inputs.save_folder);
  // Joining an empty name ends the path in an empty last part; parent_path drops only that part,
  // leaving the directory itself.
  check_folder(lines, "data_folder", "data folder", fs::path(join_to_log_dir("")).parent_path());
  check_settings_file(lines);
  check_time_zone(lines);
  check_keyring(lines);
  return lines;
}

}  // namespace device_gui::ops

/*
 * Reads, parses, formats and atomically writes the device groups file. read_groups_file turns I/O
 * trouble into read_error and read_reason on a GroupsRead and hands readable text to parse_groups.
 * parse_groups checks UTF-8 first, then walks the lines, collecting the members of the current
 * header and committing each group into a GroupMap when the next header or the end of the text
 * arrives. write_groups_file takes format_groups' text, writes it to a mkstemp file in the
 * target's directory, syncs it, renames it over the target and then syncs the directory. GroupMap
 * keeps its groups in a vector, so lookups are linear and group order is preserved.
 */
#include "device_gui/ops/groups_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "device_gui/ops/app_log.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

namespace {

std::string_view trim(std::string_view s) {
  // The six characters the C locale counts as white space, tested directly so the result does not
  // depend on the current locale.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The first line (1-based) holding a byte sequence that is not UTF-8, or 0.
std::size_t first_bad_utf8_line(std::string_view text) {
  // Lines are counted on lead bytes only, which is enough because a newline byte can never be a
  // continuation byte.
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // Lead byte 110xxxxx takes one continuation byte; `min` is the smallest code point that
      // needs this length, so overlong encodings of smaller values are rejected by the range check
      // below.
      extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000;
    } else {
      // A stray continuation byte (10xxxxxx) or a lead byte of 0xF8 or above cannot start a valid
      // sequence.
      return line;
    }
    // The sequence would run past the end of the text, e.g. a lone 0xC3 as the last byte.
    if (i + extra >= text.size()) return line;
    // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four; e.g.
    // 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return line;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, values beyond the Unicode range and UTF-16 surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return line;
    i += extra + 1;
  }
  return 0;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// Every parse error carries the quoted source name and the 1-based line number.
[[noreturn]] void fail(std::string_view source, std::size_t line, const std::string& what) {
  throw GroupsFileError("Broken groups file " + in_quotes(source) + ", line " + std::to_string(line) + ": " + what);
}

}  // namespace

// Linear scan; the returned pointer points into groups_, so adding or erasing groups can
// invalidate it.
const std::vector<std::string>* GroupMap::find(std::string_view name) const {
  for (const auto& [group, members] : groups_) {
    if (group == name) return &members;
  }
  return nullptr;
}

std::vector<std::string> GroupMap::names() const {
  std::vector<std::string> out;
  out.reserve(groups_.size());
  for (const auto& group : groups_) out.push_back(group.first);
  return out;
}

// Replacing in place keeps the group's position, so a group saved again does not move to the end
// of the file.
void GroupMap::set(const std::string& name, std::vector<std::string> members) {
  for (auto& group : groups_) {
    if (group.first == name) {
      group.second = std::move(members);
      return;
    }
  }
  groups_.emplace_back(name, std::move(members));
}

// Erasing shifts the later groups down but keeps their relative order.
bool GroupMap::erase(std::string_view name) {
  const auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.first == name; });
  if (it == groups_.end()) return false;
  groups_.erase(it);
  return true;
}

std::string GroupMap::describe() const {
  std::string out = "{";
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (i) out += ", ";
    out += in_quotes(groups_[i].first) + ": [";
    for (std::size_t k = 0; k < groups_[i].second.size(); ++k) {
      if (k) out += ", ";
      out += in_quotes(groups_[i].second[k]);
    }
    out += "]";
  }
  return out + "}";
}

GroupMap parse_groups(std::string_view text, std::string_view source) {
  if (const auto bad = first_bad_utf8_line(text)) fail(source, bad, "the text cannot be decoded as UTF-8");
  GroupMap out;
  // Stays empty until the first header; a member line before that raises an error instead of being
  // dropped.
  std::optional<std::string> section;
  std::vector<std::string> members;
  // Mirrors `members` only to detect duplicates within the current group; both are cleared for
  // each new group.
  std::set<std::string> member_set;
  const auto close_section = [&] {
    if (section) out.set(*section, std::move(members));
    members.clear();
    member_set.clear();
  };
  std::size_t line_no = 0;
  std::size_t pos = 0;
  // `<=` makes the text after the last newline a line of its own, even when it is empty; an empty
  // text yields one empty line and an empty map.
  while (pos <= text.size()) {
    const auto end = text.find('\n', pos);
    const auto raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // At the end, pos becomes size + 1, so the loop stops after this final piece.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++line_no;
    const auto line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // A '[' line without a later ']' is not a header and falls through to the member handling,
      // so "[Team A" becomes the member "[Team A".
      if (const auto close = line.rfind(']'); close != std::string_view::npos && close > 0) {
        std::string name(line.substr(1, close - 1));
        // The current section is not in `out` yet, so it is checked separately; "[A]" followed by
        // "[A]" fails on the second header's line.
        if (out.contains(name) || (section && *section == name)) fail(source, line_no, "group " + in_quotes(name) + " occurs twice");
        close_section();
        section = std::move(name);
        continue;
      }
    }
    // Only the text before the first '=' counts: "AA:BB = x" gives the member "AA:BB".
    std::string member(trim(line.substr(0, line.find('='))));
    if (!section) fail(source, line_no, "member " + in_quotes(member) + " before the first group header");
    if (!member_set.insert(member).second) {
      fail(source, line_no, "member " + in_quotes(member) + " occurs twice in group " + in_quotes(*section));
    }
    members.push_back(std::move(member));
  }
  // Commits the last group, which no following header closes.
  close_section();
  return out;
}

std::string format_groups(const GroupMap& groups) {
  std::string out;
  for (const auto& [name, members] : groups.groups()) {
    out += "[" + name + "]\n";
    for (const auto& member : members) out += member + "\n";
    out += "\n";
  }
  return out;
}

GroupsRead read_groups_file(const std::filesystem::path& path) {
  GroupsRead out;
  // read_error carries the verb and the path for the log; read_reason holds the bare reason for
  // the user, or "reading failed" when none is known.
  const auto unreadable = [&](const std::string& verb, std::string reason) {
    out.read_error = verb + " " + path.string() + (reason.empty() ? "" : ": " + reason);
    out.read_reason = reason.empty() ? std::string("reading failed") : std::move(reason);
  };
  std::error_code ec;
  // A missing file is not an error and gives an empty map without read_error; only a failure to
  // check whether the file exists sets it.
  if (!std::filesystem::exists(path, ec)) {
    if (ec) unreadable("Cannot look at", ec.message());
    return out;
  }
  if (std::filesystem::is_directory(path, ec)) {
    unreadable("Cannot read", "it is a directory");
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    unreadable("Cannot read", std::strerror(errno));
    return out;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    unreadable("Cannot read", "");
    return out;
  }
  // A parse failure propagates as GroupsFileError; it is not turned into read_error.
  out.groups = parse_groups(buffer.str(), path.string());
  return out;
}

void write_groups_file(const std::filesystem::path& path, const GroupMap& groups) {
  const auto text = format_groups(groups);
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary lives in the same directory, so the rename stays on one filesystem and replaces
  // the file in one step; mkstemp fills in the XXXXXX.
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const auto io_fail = [&](const std::string& what, int err) {
    throw qfa::IOError("Cannot write " + path.string() + ": " + what + ": " + std::strerror(err));
  };
  // mkstemp creates the file exclusively with owner-only permissions, which is why fchmod follows.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) io_fail("cannot create a temporary file", errno);
  bool ok = false;
  int err = 0;
  std::string step;
  // The do/while(false) lets each failing step break out to the shared close and cleanup with err
  // and step set.
  do {
    // The new file keeps the old one's permissions (a new one gets rw-r--r--).
    struct stat old {};
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    if (::fchmod(fd, mode) != 0) {
      err = errno, step = "cannot set permissions";
      break;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        // An interrupted write is retried; any other error leaves `done` short, and that is
        // reported below.
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (done < text.size()) {
      err = errno, step = "writing failed";
      break;
    }
    if (::fsync(fd) != 0) {
      err = errno, step = "flushing failed";
      break;
    }
    ok = true;
  } while (false);
  // A close failure counts only when every earlier step succeeded; otherwise the first error is
  // the one reported.
  if (::close(fd) != 0 && ok) ok = false, err = errno, step = "closing failed";
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno, step = "replacing the file failed";
  // On any failure the temporary is removed and the target is never renamed over, so it stays as
  // it was.
  if (!ok) {
    ::unlink(tmp.c_str());
    io_fail(step, err);
  }
  // The rename is durable once the directory is flushed too.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::filesystem::path default_groups_path() { return join_to_log_dir(GROUPS_CONFIG_FILE); }

}  // namespace device_gui::ops

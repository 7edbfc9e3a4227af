// The device groups file "groups.cfg": named groups of sensor addresses that
// the Device groups tab saves, loads and deletes, kept in an INI-style text
// file in the per-user data directory.
//
// Written form (exactly this):
//   [Team A]
//   00:07:80:12:34:56
//   00:07:80:AB:CD:EF
//   <empty line>
//   [spare]
//   <empty line>
// One header line per group, one line per member address below it, one empty
// line after every group (also after one without members), groups in map
// order.
//
// Reading is more tolerant: lines are trimmed; empty lines and lines that
// begin with '#' or ';' are ignored; a member line "key = value" counts as
// the member key (text before the first '=', trimmed; the value is dropped);
// a header's name is the text between the first '[' and the last ']'. Names
// and addresses are case-sensitive and kept as written. Indented lines are
// ordinary members (no continuation lines), and a section named DEFAULT is
// an ordinary group. A member line before the first header, a header that
// occurs twice, a member that occurs twice in one group, or text that is not
// valid UTF-8 raise `GroupsFileError` naming the file and line.
//
// Writing replaces the file atomically: the new content goes to a temporary
// file beside it, is flushed to disk and renamed over the old file, so a
// crash leaves either the old or the new file, never half a file.
//
// Thread safety: plain functions and values; a `GroupMap` is used by one
// thread. Nothing here touches a widget.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firmware_api/core/errors.hpp"

namespace device_gui::ops {

inline constexpr std::string_view GROUPS_CONFIG_FILE = "groups.cfg";

// A file that breaks the format's rules (see above).
QFA_DECLARE_ERROR(GroupsFileError, public virtual quarnel_firmware_api::ValueError);

// Group name -> member addresses, in file order followed by groups added
// later; a replaced group keeps its place.
class GroupMap {
 public:
  using Group = std::pair<std::string, std::vector<std::string>>;

  const std::vector<Group>& groups() const { return groups_; }
  std::size_t size() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The members of a group, or null when there is none of that name.
  const std::vector<std::string>* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Replaces the members of the group in its place, or appends a new group.
  void set(const std::string& name, std::vector<std::string> members);
  // False when there was no such group.
  bool erase(std::string_view name);

  // "{'Team A': ['00:07:...'], 'spare': []}" for the log.
  std::string describe() const;

  friend bool operator==(const GroupMap&, const GroupMap&) = default;

 private:
  std::vector<Group> groups_;
};

// Parses the file's text; `source` names the file in error texts.
GroupMap parse_groups(std::string_view text, std::string_view source = GROUPS_CONFIG_FILE);
// The exact written form of the map.
std::string format_groups(const GroupMap& groups);

// The outcome of reading the file at start.
struct GroupsRead {
  GroupMap groups;
  // The file exists but could not be read (permissions, a directory in its
  // place): the map is empty, and writing it back would destroy groups the
  // user still has, so the caller must not.
  std::optional<std::string> read_error;
  // The same without the path, for the user ("it is a directory",
  // "Permission denied"); set exactly when `read_error` is.
  std::optional<std::string> read_reason;
};

// Reads the file: a missing file gives no groups; an unreadable one gives no
// groups and `read_error`; a broken one raises GroupsFileError.
GroupsRead read_groups_file(const std::filesystem::path& path);
// Writes the exact form atomically (temporary file + rename). Raises IOError
// when the file cannot be written; the old file is then left as it was.
void write_groups_file(const std::filesystem::path& path, const GroupMap& groups);

// The default place: join_to_log_dir(GROUPS_CONFIG_FILE).
std::filesystem::path default_groups_path();

}  // namespace device_gui::ops

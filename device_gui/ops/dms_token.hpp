// The device management server token: where it is kept and which one is used.
//
// The token is a secret. It is kept in the system keyring (the Secret Service
// on Linux, reached through QtKeychain); where no keyring service can be
// reached (a headless station), in the file "dms_token" in the per-user data
// directory, private to the user (mode 0600 from its creation on, never
// widened). A token file that other users could read is refused with the
// reason and the command that makes it private, since the secret may already
// have leaked and must not be used on quietly.
//
// The token used, first found wins: the `--dms-token` option (visible to
// other users in the process list, so its use logs a warning), the
// environment variable VELMORA_DMS_TOKEN (the simulator points it at its own
// server), the keyring, the file, then the token built in at configuration
// time (normally none).
//
// No function here logs or returns the token in a text meant for people:
// statuses, notes and errors name where a token is, never its value.
//
// The keyring is reached through Qt's event loop: a call runs a nested loop
// on the calling thread until the keyring answers or
// VELMORA_KEYRING_TIMEOUT_S (default 5 s) has passed. Without a Qt
// application object one is made for the rest of the process, so call these
// functions before a QApplication would be built, or after it is. Call from
// one thread at a time; blocks for the keyring and the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace device_gui::ops {

inline constexpr std::string_view TOKEN_FILE_NAME = "dms_token";
inline constexpr std::string_view TOKEN_ENV = "VELMORA_DMS_TOKEN";
inline constexpr std::string_view KEYRING_TIMEOUT_SETTING = "VELMORA_KEYRING_TIMEOUT_S";
inline constexpr double DEFAULT_KEYRING_TIMEOUT_S = 5.0;
// What the keyring entry is filed under.
inline constexpr std::string_view KEYRING_SERVICE = "Velmora";
inline constexpr std::string_view KEYRING_KEY = "dms_token";
// Logged once when the token comes from the command line.
inline constexpr std::string_view COMMAND_LINE_TOKEN_WARNING =
    "The DMS token was given on the command line, where other users of this machine can see it "
    "(process list); store it with 'velmora-cli token set' instead.";

enum class TokenSource { COMMAND_LINE, ENVIRONMENT, KEYRING, FILE, BUILT_IN, NONE };

// "set (command line)", "set (environment)", "set (keyring)", "set (file, 0600)",
// "set (built in)", "not set".
std::string_view token_status_text(TokenSource source);

struct ResolvedToken {
  std::string value;  // empty for NONE
  TokenSource source = TokenSource::NONE;
};

// The keyring's answer to a read.
struct KeyringRead {
  bool reachable = false;
  std::optional<std::string> value;  // absent: no entry
  std::string error;                 // why it could not be reached
};

// Reads the token entry of the keyring.
KeyringRead keyring_read_token();
// Writes / deletes it; on failure returns false with the reason in `error`.
bool keyring_write_token(const std::string& token, std::string& error);
bool keyring_delete_token(std::string& error);

// The token file in the per-user data directory (the directory is created).
std::filesystem::path token_file_path();

// The token in `file`, absent when there is no such file. Raises IOError when
// the file is not a private regular file of this user (the text says why and
// how to mend it) or cannot be read.
std::optional<std::string> read_token_file(const std::filesystem::path& file);
// Replaces `file` with one holding `token`, mode 0600 from its creation on.
void write_token_file(const std::filesystem::path& file, const std::string& token);
// True when a file was removed.
bool remove_token_file(const std::filesystem::path& file);

// Raises ValueError unless `token` is a usable token: not empty, printable
// ASCII without blanks (it travels in an HTTP header line).
void check_token_text(std::string_view token);

enum class TokenStore { KEYRING, FILE };
struct StoredToken {
  TokenStore where = TokenStore::KEYRING;
  std::filesystem::path file;  // for FILE
  std::string keyring_error;   // for FILE: why the keyring was not used
};
// Stores `token` (checked first): in the keyring, dropping an older token
// file; else in the token file.
StoredToken store_dms_token(const std::string& token);

struct ClearedToken {
  bool keyring_reachable = false;
  std::string keyring_error;
  bool file_removed = false;
};
// Removes the token from the keyring (when reachable) and the token file.
ClearedToken clear_dms_token();

// The token to use (see the order above). `command_line_token` is the
// `--dms-token` value, empty when none was given. Raises IOError for a token
// file that is refused.
ResolvedToken resolve_dms_token(const std::string& command_line_token);

}  // namespace device_gui::ops

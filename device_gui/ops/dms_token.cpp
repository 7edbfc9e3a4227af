/*
 * Keeps the server token in the system keyring through QtKeychain jobs or, failing that, in a
 * private file, and picks the token to use. Every keyring call goes through run_keyring_job, which
 * makes an application object if none exists, runs a nested event loop until the job reports back
 * or the time-out passes, and turns the result into reachable, value and error. The file side
 * opens without following links and checks the file's type, owner and mode before reading. It
 * writes a temporary file and renames it into place. store_dms_token tries the keyring first and
 * falls back to the file; resolve_dms_token returns the first non-empty token from the command
 * line, environment, keyring, file and built-in value, in that order.
 */
#include "device_gui/ops/dms_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "device_gui/ops/app_log.hpp"
#include "device_gui/ops/settings.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
namespace fs = std::filesystem;

namespace {

// QtKeychain's jobs need an application object for their event loop; a
// command-line program has none, so one is made and kept for the process.
void ensure_core_application() {
  // An existing application (the GUI's or one made by an earlier call) is reused. The statics make
  // at most one per process, and argc and argv are static too because QCoreApplication needs them
  // to stay valid for its whole life.
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "velmora";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  (void)application;
}

// What one keyring job reported: `finished` stays false when the time-out ended the wait first,
// and `value` is filled only by read jobs.
struct JobOutcome {
  bool finished = false;
  QKeychain::Error error = QKeychain::NoError;
  std::string error_text;
  std::string value;
};

// Runs `job` (deleting itself once finished) until it finishes or the
// keyring time-out has passed; a job still running then finishes unseen.
JobOutcome run_keyring_job(QKeychain::Job* job) {
  ensure_core_application();
  const double timeout_s = seconds_setting(KEYRING_TIMEOUT_SETTING, DEFAULT_KEYRING_TIMEOUT_S);
  JobOutcome outcome;
  QEventLoop loop;
  job->setAutoDelete(true);
  job->setKey(QString::fromUtf8(KEYRING_KEY.data(), static_cast<qsizetype>(KEYRING_KEY.size())));
  // The loop is the receiver: once it is gone a late answer reaches nobody.
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&outcome, &loop](QKeychain::Job* done) {
    outcome.finished = true;
    outcome.error = done->error();
    outcome.error_text = done->errorString().toStdString();
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) outcome.value = read->textData().toStdString();
    loop.quit();
  });
  // The timer is owned by the loop like the connection above. A time-out of 5 s gives 5000 ms, and
  // whichever comes first, the timer or the finished signal, quits the loop.
  QTimer::singleShot(static_cast<int>(timeout_s * 1000), &loop, &QEventLoop::quit);
  job->start();
  // A job that answers inside start() has already set `finished`; entering exec() then would only
  // wait out the time-out for nothing.
  if (!outcome.finished) loop.exec();
  // Still unfinished here means the timer ended the loop. This is reported as OtherError, so
  // callers treat it like an unreachable keyring.
  if (!outcome.finished) {
    outcome.error = QKeychain::OtherError;
    outcome.error_text = fmt::format("the keyring did not answer within {} s", timeout_s);
  }
  return outcome;
}

QString keyring_service() {
  return QString::fromUtf8(KEYRING_SERVICE.data(), static_cast<qsizetype>(KEYRING_SERVICE.size()));
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::string_view token_status_text(TokenSource source) {
  switch (source) {
    case TokenSource::COMMAND_LINE:
      return "set (command line)";
    case TokenSource::ENVIRONMENT:
      return "set (environment)";
    case TokenSource::KEYRING:
      return "set (keyring)";
    case TokenSource::FILE:
      return "set (file, 0600)";
    case TokenSource::BUILT_IN:
      return "set (built in)";
    case TokenSource::NONE:
      break;
  }
  return "not set";
}

KeyringRead keyring_read_token() {
  const auto outcome = run_keyring_job(new QKeychain::ReadPasswordJob(keyring_service()));
  KeyringRead read;
  // A missing entry still counts as reachable with no value, so resolve_dms_token moves on to the
  // file. Any other error leaves reachable false and keeps the reason.
  if (outcome.error == QKeychain::NoError) {
    read.reachable = true;
    read.value = outcome.value;
  } else if (outcome.error == QKeychain::EntryNotFound) {
    read.reachable = true;
  } else {
    read.error = outcome.error_text;
  }
  return read;
}

bool keyring_write_token(const std::string& token, std::string& error) {
  auto* job = new QKeychain::WritePasswordJob(keyring_service());
  job->setTextData(QString::fromStdString(token));
  const auto outcome = run_keyring_job(job);
  if (outcome.error == QKeychain::NoError) return true;
  error = outcome.error_text;
  return false;
}

bool keyring_delete_token(std::string& error) {
  const auto outcome = run_keyring_job(new QKeychain::DeletePasswordJob(keyring_service()));
  // Deleting an entry that is not there counts as success, so clearing twice does not report a
  // keyring failure.
  if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound) return true;
  error = outcome.error_text;
  return false;
}

fs::path token_file_path() { return join_to_log_dir(TOKEN_FILE_NAME); }

std::optional<std::string> read_token_file(const fs::path& file) {
  // O_NOFOLLOW: a link planted in place of the file is refused, not followed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file means no token. Any other open error, including ELOOP when the name is a
  // symbolic link, is raised.
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    throw qfa::IOError(fmt::format("Cannot read the token file {} ({})", file.string(), errno_text(error)));
  }
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // fstat on the open descriptor checks the very file that will be read, not a path that could
  // have been swapped in the meantime.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw qfa::IOError(fmt::format("Cannot read the token file {} ({})", file.string(), errno_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    throw qfa::IOError(fmt::format("The token file {} is not a regular file; remove it and store the token again "
                                   "with 'velmora-cli token set'",
                                   file.string()));
  }
  if (info.st_uid != ::geteuid()) {
    throw qfa::IOError(fmt::format("The token file {} belongs to another user; remove it and store the token again "
                                   "with 'velmora-cli token set'",
                                   file.string()));
  }
  // 077 covers the group and other bits. For example, mode 0644 leaves 044 and is refused, while
  // 0600 and 0400 pass. The message shows the permission bits as four octal digits.
  if ((info.st_mode & 077) != 0) {
    throw qfa::IOError(fmt::format(
        "The token file {} can be read or changed by other users (mode {:04o}), so it is not used; make it private "
        "with 'chmod 600 {}' and consider replacing the token",
        file.string(), info.st_mode & 07777, file.string()));
  }
  std::string content;
  char buffer[512];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried; other errors are raised.
      if (errno == EINTR) continue;
      throw qfa::IOError(fmt::format("Cannot read the token file {} ({})", file.string(), errno_text(errno)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  // Trailing CR and LF were stripped first, so a file holding only line ends counts as no token,
  // just like an empty file.
  if (content.empty()) return std::nullopt;
  return content;
}

void write_token_file(const fs::path& file, const std::string& token) {
  // A new file under a temporary name, private from the moment it exists
  // (the mode at creation; the umask can only narrow it), then moved over
  // the old one so no reader ever sees half a token.
  const fs::path temporary = file.string() + ".new";
  ::unlink(temporary.c_str());
  // O_EXCL makes creation fail rather than reuse a file that reappeared at the temporary name
  // after the unlink, and O_NOFOLLOW refuses a link there.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    throw qfa::IOError(fmt::format("Cannot write the token file {} ({})", file.string(), errno_text(errno)));
  }
  // One trailing newline is stored, and read_token_file strips it again.
  const std::string content = token + "\n";
  std::size_t written = 0;
  int error = 0;
  // A partial write continues from `written` and EINTR retries; any other error stops the loop and
  // keeps its errno.
  while (written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync comes before the rename so the renamed file holds the whole token. The first error found
  // skips the steps after it.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed and an existing token file is left as it was.
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw qfa::IOError(fmt::format("Cannot write the token file {} ({})", file.string(), errno_text(error)));
  }
}

bool remove_token_file(const fs::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  // A missing file is not an error; it only reports that nothing was removed.
  if (errno == ENOENT) return false;
  throw qfa::IOError(fmt::format("Cannot remove the token file {} ({})", file.string(), errno_text(errno)));
}

void check_token_text(std::string_view token) {
  if (token.empty()) throw qfa::ValueError("The token is empty");
  for (const char c : token) {
    // Whether char is signed or not, every byte outside 0x21..0x7e is refused: negative values and
    // space fail the first test, 0x7f and above the second.
    if (c <= 0x20 || c >= 0x7f) {
      throw qfa::ValueError("The token may hold only printable characters without blanks");
    }
  }
}

StoredToken store_dms_token(const std::string& token) {
  // Checked before anything is stored, so a refused token reaches neither the keyring nor the
  // file.
  check_token_text(token);
  StoredToken stored;
  std::string error;
  if (keyring_write_token(token, error)) {
    stored.where = TokenStore::KEYRING;
    // One place for the secret: an older file copy would outlive a later `clear`.
    remove_token_file(token_file_path());
    qfa::log::root()->info("dms_token: stored in the keyring");
    return stored;
  }
  // Any keyring write failure, not only an unreachable service, sends the token to the file. An
  // IOError from write_token_file reaches the caller.
  stored.where = TokenStore::FILE;
  stored.keyring_error = error;
  stored.file = token_file_path();
  write_token_file(stored.file, token);
  qfa::log::root()->info("dms_token: no keyring reachable ({}); stored in {}", error, stored.file.string());
  return stored;
}

ClearedToken clear_dms_token() {
  ClearedToken cleared;
  // Both steps run whatever the other's outcome. A keyring failure is returned in the result,
  // while a file removal error is raised.
  cleared.keyring_reachable = keyring_delete_token(cleared.keyring_error);
  cleared.file_removed = remove_token_file(token_file_path());
  qfa::log::root()->info("dms_token: cleared");
  return cleared;
}

ResolvedToken resolve_dms_token(const std::string& command_line_token) {
  // A non-empty option wins outright and logs the warning on every such call.
  if (!command_line_token.empty()) {
    qfa::log::root()->warn("{}", COMMAND_LINE_TOKEN_WARNING);
    return {command_line_token, TokenSource::COMMAND_LINE};
  }
  // An empty variable counts as unset.
  if (const char* env = std::getenv(std::string(TOKEN_ENV).c_str()); env != nullptr && *env != '\0') {
    return {env, TokenSource::ENVIRONMENT};
  }
  // An unreachable keyring is passed over here without reporting its error.
  if (auto read = keyring_read_token(); read.reachable && read.value && !read.value->empty()) {
    return {*read.value, TokenSource::KEYRING};
  }
  // A refused file raises IOError, which ends the search before the built-in token is tried.
  if (auto value = read_token_file(token_file_path())) return {*value, TokenSource::FILE};
  if (auto built_in = setting_default(Setting::DMS_TOKEN); !built_in.empty()) {
    return {built_in, TokenSource::BUILT_IN};
  }
  return {};
}

}  // namespace device_gui::ops

// The station's ledger: which sensors were seen, every download (what it
// read, where the file went, how it ended) and every upload of a saved file,
// kept in one SQLite database ("station.db") in the per-user data folder,
// beside the download journal and the list of files not uploaded.
//
// The database runs in WAL mode, so a reader (`velmora-cli ledger`) sees the
// committed rows while a station writes. Its schema carries its version in
// `PRAGMA user_version`; opening runs the migrations after that version in
// order, each in its own transaction. A database newer than this program,
// or a file that is not a database, is refused with `LedgerError` and left
// exactly as it is. Every change is one transaction; every value travels as a
// bound parameter.
//
// Times are microseconds since 1970-01-01 UTC.
//
// Threads: one `Ledger` object belongs to one thread at a time (the station
// serialises its writes); several objects, also in several processes, may
// use the same file at once (a busy database is waited for, up to a few
// seconds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_api/core/errors.hpp"

namespace device_gui::ops {

QFA_DECLARE_ERROR(LedgerError, public quarnel_firmware_api::IOError);

inline constexpr std::string_view LEDGER_FILE = "station.db";
// The schema this program writes.
inline constexpr int LEDGER_SCHEMA_VERSION = 1;

struct SensorRecord {
  std::string address;  // "C6:55:44:33:AB:CD"
  std::optional<std::int64_t> ant_id;
  std::string name;
  std::string firmware;
  std::int64_t first_seen_us = 0;
  std::int64_t last_seen_us = 0;
  std::string last_state;
};

struct DownloadRecord {
  std::int64_t id = 0;  // given by the ledger
  std::string address;
  std::string signal;  // "cbta:d", "cbta:h"
  std::int64_t started_us = 0;
  std::int64_t ended_us = 0;
  std::int64_t buckets = 0;
  std::int64_t rows = 0;
  std::optional<std::int64_t> first_sample_us;
  std::optional<std::int64_t> last_sample_us;
  std::string file;  // empty: none saved
  std::optional<std::int64_t> size;
  std::string sha256;     // hex, of the file saved
  std::string integrity;  // the file's one-line integrity summary
  std::string outcome;    // "saved", "empty", "skipped", "cancelled", "failed"
  std::string error;
};

struct UploadRecord {
  std::string file;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> last_attempt_us;
  std::optional<std::int64_t> next_attempt_us;
  std::string outcome;  // "sent", "failed", "skipped"
  std::string answer;   // the server's answer or the reason it failed
};

// Which downloads to list; empty: all.
struct LedgerQuery {
  std::optional<std::int64_t> since_us;  // started at or after
  std::optional<std::string> address;
};

class Ledger {
 public:
  // join_to_log_dir("station.db").
  static std::filesystem::path default_file();

  // Opens `file`, creating it (and its folder) when missing, and brings its
  // schema up to date. LedgerError "Cannot open the station ledger '<file>':
  // <reason>" for a file that is not a database, a schema newer than this
  // program, or a file that cannot be opened.
  explicit Ledger(const std::filesystem::path& file);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const std::filesystem::path& file() const { return file_; }
  int schema_version() const;

  // Adds the sensor or brings its row up to date (its first sighting stays).
  void note_sensor(const SensorRecord& sensor);
  std::optional<SensorRecord> sensor(std::string_view address) const;
  std::vector<SensorRecord> sensors() const;

  // Adds the download and returns its id.
  std::int64_t add_download(const DownloadRecord& download);
  // Oldest first.
  std::vector<DownloadRecord> downloads(const LedgerQuery& query = {}) const;

  // Adds the upload of `upload.file` or replaces what was known about it.
  void note_upload(const UploadRecord& upload);
  std::optional<UploadRecord> upload(const std::string& file) const;
  std::vector<UploadRecord> uploads() const;

 private:
  struct Impl;
  std::filesystem::path file_;
  std::unique_ptr<Impl> impl_;
};

// The migrations in order: entry i brings a schema from version i to i + 1.
// (Exposed for tests.)
const std::vector<std::string_view>& ledger_migrations();

}  // namespace device_gui::ops

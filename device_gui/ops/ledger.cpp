/*
 * Implements the station ledger over SQLiteCpp. The constructor opens or creates the database,
 * refuses schema versions it cannot handle, switches to WAL and applies each pending migration in
 * its own immediate transaction. After that, every public method runs its statements inside
 * `Impl::guarded`, which turns a library exception into a `LedgerError` naming the file and the
 * action. Writes each take an immediate transaction and bind every value as a parameter. Reads map
 * columns by position, so `SENSOR_COLUMNS` and `UPLOAD_COLUMNS` must stay in step with
 * `sensor_from` and `upload_from`. Nullable integer columns travel as `std::optional` through
 * `optional_int` and `bind_optional`.
 */
#include "device_gui/ops/ledger.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <system_error>

#include "device_gui/ops/app_log.hpp"

namespace device_gui::ops {

namespace {

// A busy database (another connection in a write) is waited for this long.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Entry i takes a schema from `user_version` i to i + 1. The constructor treats
// `MIGRATIONS.size()` as the newest known version, not `LEDGER_SCHEMA_VERSION`, so appending an
// entry raises it. A database already past an entry never runs it again, so editing an existing
// entry does not reach such databases.
const std::vector<std::string_view> MIGRATIONS = {
    // 0 -> 1: the three tables.
    R"sql(
CREATE TABLE sensors (
  address     TEXT PRIMARY KEY NOT NULL,
  ant_id      INTEGER,
  name        TEXT NOT NULL DEFAULT '',
  firmware    TEXT NOT NULL DEFAULT '',
  first_seen  INTEGER NOT NULL,
  last_seen   INTEGER NOT NULL,
  last_state  TEXT NOT NULL DEFAULT ''
);
CREATE TABLE downloads (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  address       TEXT NOT NULL,
  signal        TEXT NOT NULL,
  started       INTEGER NOT NULL,
  ended         INTEGER NOT NULL,
  buckets       INTEGER NOT NULL DEFAULT 0,
  rows          INTEGER NOT NULL DEFAULT 0,
  first_sample  INTEGER,
  last_sample   INTEGER,
  file          TEXT NOT NULL DEFAULT '',
  size          INTEGER,
  sha256        TEXT NOT NULL DEFAULT '',
  integrity     TEXT NOT NULL DEFAULT '',
  outcome       TEXT NOT NULL,
  error         TEXT NOT NULL DEFAULT ''
);
CREATE INDEX downloads_by_address ON downloads (address, started);
CREATE INDEX downloads_by_start ON downloads (started);
CREATE TABLE uploads (
  file          TEXT PRIMARY KEY NOT NULL,
  attempts      INTEGER NOT NULL DEFAULT 0,
  last_attempt  INTEGER,
  next_attempt  INTEGER,
  outcome       TEXT NOT NULL,
  answer        TEXT NOT NULL DEFAULT ''
);
)sql",
};

// A NULL column becomes `nullopt`; anything else is read as a 64-bit integer.
std::optional<std::int64_t> optional_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

// An empty optional is bound as NULL through the one-argument `bind`, so nullable columns store
// NULL rather than 0.
void bind_optional(SQLite::Statement& s, int index, const std::optional<std::int64_t>& value) {
  if (value) {
    s.bind(index, static_cast<std::int64_t>(*value));
  } else {
    s.bind(index);
  }
}

// SQLite reports `user_version` 0 for a database that never set it, so a new file starts at
// version 0 and receives every migration.
int read_user_version(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

// The column indices follow the order of `SENSOR_COLUMNS`.
SensorRecord sensor_from(SQLite::Statement& q) {
  SensorRecord r;
  r.address = q.getColumn(0).getString();
  r.ant_id = optional_int(q.getColumn(1));
  r.name = q.getColumn(2).getString();
  r.firmware = q.getColumn(3).getString();
  r.first_seen_us = q.getColumn(4).getInt64();
  r.last_seen_us = q.getColumn(5).getInt64();
  r.last_state = q.getColumn(6).getString();
  return r;
}

// The column indices follow the order of `UPLOAD_COLUMNS`.
UploadRecord upload_from(SQLite::Statement& q) {
  UploadRecord r;
  r.file = q.getColumn(0).getString();
  r.attempts = q.getColumn(1).getInt64();
  r.last_attempt_us = optional_int(q.getColumn(2));
  r.next_attempt_us = optional_int(q.getColumn(3));
  r.outcome = q.getColumn(4).getString();
  r.answer = q.getColumn(5).getString();
  return r;
}

constexpr const char* SENSOR_COLUMNS = "address, ant_id, name, firmware, first_seen, last_seen, last_state";
constexpr const char* UPLOAD_COLUMNS = "file, attempts, last_attempt, next_attempt, outcome, answer";

}  // namespace

const std::vector<std::string_view>& ledger_migrations() { return MIGRATIONS; }

// Opens read-write, creating the file when missing. While another connection holds the write lock,
// a statement waits up to `BUSY_TIMEOUT_MS` before it fails as busy.
struct Ledger::Impl {
  explicit Impl(const std::filesystem::path& file)
      : db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS) {}
  SQLite::Database db;

  // Every access goes through here: a failure of the database is a
  // LedgerError naming the file, never an exception of the library.
  template <typename F>
  auto guarded(const std::filesystem::path& file, std::string_view what, F&& f) const {
    // Passes back whatever `f` returns. Only `SQLite::Exception` is translated; any other
    // exception passes through unchanged.
    try {
      return f();
    } catch (const SQLite::Exception& e) {
      throw LedgerError("Station ledger '" + file.string() + "': " + std::string(what) + " failed: " + e.what());
    }
  }
};

std::filesystem::path Ledger::default_file() { return std::filesystem::path(join_to_log_dir(LEDGER_FILE)); }

Ledger::Ledger(const std::filesystem::path& file) : file_(file) {
  // Builds the "Cannot open" error used for every failure during opening.
  auto fail = [&](const std::string& reason) -> LedgerError {
    return LedgerError("Cannot open the station ledger '" + file.string() + "': " + reason);
  };
  std::error_code ec;
  // A failure to create the folder is ignored here; it then surfaces when the database open below
  // fails and is reported through `fail`.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  try {
    impl_ = std::make_unique<Impl>(file);
    // The first read, before anything is written: a file that is not a
    // database fails here and is left untouched.
    const int found = read_user_version(impl_->db);
    const int known = static_cast<int>(MIGRATIONS.size());
    if (found > known)
      throw fail("its schema version " + std::to_string(found) + " is newer than this program's (" +
                 std::to_string(known) + ")");
    // `user_version` is a signed integer, so a negative value is possible in a file and is
    // refused.
    if (found < 0) throw fail("its schema version " + std::to_string(found) + " is not valid");
    // WAL and foreign keys are switched on only after the version checks have passed.
    impl_->db.exec("PRAGMA journal_mode = WAL");
    impl_->db.exec("PRAGMA foreign_keys = ON");
    // Each pass applies at most one migration. For example, with found 0 and known 1, the first
    // pass runs `MIGRATIONS[0]`, sets version 1 and commits; the second pass reads 1 and breaks.
    // On the break, the uncommitted `Transaction` rolls back in its destructor, which writes
    // nothing.
    while (true) {
      // A second program may migrate at the same moment: the version is read
      // again inside the write lock.
      SQLite::Transaction transaction(impl_->db, SQLite::TransactionBehavior::IMMEDIATE);
      const int version = read_user_version(impl_->db);
      if (version >= known) break;
      if (version < 0) throw fail("its schema version " + std::to_string(version) + " is not valid");
      // If a migration throws, its transaction is never committed and is rolled back. The error
      // reaches the outer catch and becomes `fail(e.what())`, leaving the version unchanged.
      impl_->db.exec(std::string(MIGRATIONS[static_cast<std::size_t>(version)]));
      // The version is a number of this program's, never outside input.
      impl_->db.exec("PRAGMA user_version = " + std::to_string(version + 1));
      transaction.commit();
    }
  } catch (const LedgerError&) {
    // Errors already built by `fail` are rethrown as they are, not wrapped a second time.
    throw;
  } catch (const SQLite::Exception& e) {
    const int code = e.getErrorCode();
    // The first `read_user_version` is where a file that is not a database reports
    // `SQLITE_NOTADB`.
    if (code == SQLITE_NOTADB) throw fail("the file is not a database");
    throw fail(e.what());
  }
}

Ledger::~Ledger() = default;

int Ledger::schema_version() const {
  return impl_->guarded(file_, "reading the schema version", [&] { return read_user_version(impl_->db); });
}

// An upsert keyed by address. On conflict, `first_seen` keeps the earlier and `last_seen` the
// later time; for example, a stored 100..200 with a new 150..180 stays 100..200. An empty new
// firmware keeps the stored one. `ant_id`, `name` and `last_state` are overwritten even when the
// new value is NULL or empty.
void Ledger::note_sensor(const SensorRecord& sensor) {
  impl_->guarded(file_, "noting a sensor", [&] {
    SQLite::Transaction transaction(impl_->db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement s(impl_->db,
                        "INSERT INTO sensors (address, ant_id, name, firmware, first_seen, last_seen, last_state) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                        "ON CONFLICT (address) DO UPDATE SET ant_id = excluded.ant_id, name = excluded.name, "
                        "firmware = CASE WHEN excluded.firmware = '' THEN firmware ELSE excluded.firmware END, "
                        "first_seen = MIN(first_seen, excluded.first_seen), "
                        "last_seen = MAX(last_seen, excluded.last_seen), last_state = excluded.last_state");
    s.bind(1, sensor.address);
    bind_optional(s, 2, sensor.ant_id);
    s.bind(3, sensor.name);
    s.bind(4, sensor.firmware);
    s.bind(5, static_cast<std::int64_t>(sensor.first_seen_us));
    s.bind(6, static_cast<std::int64_t>(sensor.last_seen_us));
    s.bind(7, sensor.last_state);
    s.exec();
    transaction.commit();
  });
}

std::optional<SensorRecord> Ledger::sensor(std::string_view address) const {
  return impl_->guarded(file_, "reading a sensor", [&]() -> std::optional<SensorRecord> {
    SQLite::Statement q(impl_->db, std::string("SELECT ") + SENSOR_COLUMNS + " FROM sensors WHERE address = ?1");
    q.bind(1, std::string(address));
    // No row for the address gives `nullopt`.
    if (!q.executeStep()) return std::nullopt;
    return sensor_from(q);
  });
}

std::vector<SensorRecord> Ledger::sensors() const {
  return impl_->guarded(file_, "reading the sensors", [&] {
    std::vector<SensorRecord> out;
    SQLite::Statement q(impl_->db, std::string("SELECT ") + SENSOR_COLUMNS + " FROM sensors ORDER BY address");
    while (q.executeStep()) out.push_back(sensor_from(q));
    return out;
  });
}

// The rowid is read before the commit on the same connection, inside the write lock, so it is this
// insert's id.
std::int64_t Ledger::add_download(const DownloadRecord& d) {
  return impl_->guarded(file_, "adding a download", [&] {
    SQLite::Transaction transaction(impl_->db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement s(impl_->db,
                        "INSERT INTO downloads (address, signal, started, ended, buckets, rows, first_sample, "
                        "last_sample, file, size, sha256, integrity, outcome, error) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    s.bind(1, d.address);
    s.bind(2, d.signal);
    s.bind(3, static_cast<std::int64_t>(d.started_us));
    s.bind(4, static_cast<std::int64_t>(d.ended_us));
    s.bind(5, static_cast<std::int64_t>(d.buckets));
    s.bind(6, static_cast<std::int64_t>(d.rows));
    bind_optional(s, 7, d.first_sample_us);
    bind_optional(s, 8, d.last_sample_us);
    s.bind(9, d.file);
    bind_optional(s, 10, d.size);
    s.bind(11, d.sha256);
    s.bind(12, d.integrity);
    s.bind(13, d.outcome);
    s.bind(14, d.error);
    s.exec();
    const auto id = impl_->db.getLastInsertRowid();
    transaction.commit();
    return static_cast<std::int64_t>(id);
  });
}

// Ordering by `started` and then `id` keeps downloads with equal start times in insertion order.
std::vector<DownloadRecord> Ledger::downloads(const LedgerQuery& query) const {
  return impl_->guarded(file_, "reading the downloads", [&] {
    std::vector<DownloadRecord> out;
    // Both conditions are always in the text; a missing one is a NULL that
    // lets every row pass, so no text is ever built from the query.
    SQLite::Statement q(impl_->db,
                        "SELECT id, address, signal, started, ended, buckets, rows, first_sample, last_sample, file, "
                        "size, sha256, integrity, outcome, error FROM downloads "
                        "WHERE (?1 IS NULL OR started >= ?1) AND (?2 IS NULL OR address = ?2) ORDER BY started, id");
    // `since_us` is inclusive; when absent it binds NULL, and the `?1 IS NULL` test lets every row
    // pass.
    bind_optional(q, 1, query.since_us);
    if (query.address) {
      q.bind(2, *query.address);
    } else {
      q.bind(2);
    }
    while (q.executeStep()) {
      DownloadRecord d;
      d.id = q.getColumn(0).getInt64();
      d.address = q.getColumn(1).getString();
      d.signal = q.getColumn(2).getString();
      d.started_us = q.getColumn(3).getInt64();
      d.ended_us = q.getColumn(4).getInt64();
      d.buckets = q.getColumn(5).getInt64();
      d.rows = q.getColumn(6).getInt64();
      d.first_sample_us = optional_int(q.getColumn(7));
      d.last_sample_us = optional_int(q.getColumn(8));
      d.file = q.getColumn(9).getString();
      d.size = optional_int(q.getColumn(10));
      d.sha256 = q.getColumn(11).getString();
      d.integrity = q.getColumn(12).getString();
      d.outcome = q.getColumn(13).getString();
      d.error = q.getColumn(14).getString();
      out.push_back(std::move(d));
    }
    return out;
  });
}

// `INSERT OR REPLACE` replaces the whole row for `file`. Every field of `u`, including `attempts`,
// overwrites what was stored, so the caller must carry a running count forward itself.
void Ledger::note_upload(const UploadRecord& u) {
  impl_->guarded(file_, "noting an upload", [&] {
    SQLite::Transaction transaction(impl_->db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement s(impl_->db,
                        std::string("INSERT OR REPLACE INTO uploads (") + UPLOAD_COLUMNS +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, u.file);
    s.bind(2, static_cast<std::int64_t>(u.attempts));
    bind_optional(s, 3, u.last_attempt_us);
    bind_optional(s, 4, u.next_attempt_us);
    s.bind(5, u.outcome);
    s.bind(6, u.answer);
    s.exec();
    transaction.commit();
  });
}

std::optional<UploadRecord> Ledger::upload(const std::string& file) const {
  return impl_->guarded(file_, "reading an upload", [&]() -> std::optional<UploadRecord> {
    SQLite::Statement q(impl_->db, std::string("SELECT ") + UPLOAD_COLUMNS + " FROM uploads WHERE file = ?1");
    q.bind(1, file);
    // An unknown file gives `nullopt`.
    if (!q.executeStep()) return std::nullopt;
    return upload_from(q);
  });
}

std::vector<UploadRecord> Ledger::uploads() const {
  return impl_->guarded(file_, "reading the uploads", [&] {
    std::vector<UploadRecord> out;
    SQLite::Statement q(impl_->db, std::string("SELECT ") + UPLOAD_COLUMNS + " FROM uploads ORDER BY file");
    while (q.executeStep()) out.push_back(upload_from(q));
    return out;
  });
}

}  // namespace device_gui::ops

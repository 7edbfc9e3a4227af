// The station's ledger on real SQLite files: a new file gets the current
// schema, an old one is migrated, every table keeps what it is given, a
// second connection sees what the first committed, and a file that is not a
// ledger (foreign bytes, a newer schema) is refused and left as it was.
#include "device_gui/ops/ledger.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace ops = device_gui::ops;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a directory named from the process id and the test name, cleared first, so runs
// and tests never share a file. The data subdirectory is not created here; a Ledger opened on it
// must make it.
struct LedgerTest : ::testing::Test {
  std::filesystem::path dir;
  std::filesystem::path file;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("ledger_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    file = dir / "data" / "station.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Opens read-only and lists user tables by name, leaving out SQLite's internal sqlite_ ones, so
  // the listing itself changes nothing.
  std::vector<std::string> tables() {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                            "ORDER BY name");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
};

TEST_F(LedgerTest, ANewFileGetsTheCurrentSchemaInWalMode) {
  {
    // The inner scope closes the ledger before the file is inspected. There is one migration per
    // schema version.
    ops::Ledger ledger(file);
    EXPECT_EQ(ledger.schema_version(), ops::LEDGER_SCHEMA_VERSION);
    EXPECT_EQ(ops::ledger_migrations().size(), static_cast<std::size_t>(ops::LEDGER_SCHEMA_VERSION));
  }
  EXPECT_EQ(tables(), (std::vector<std::string>{"downloads", "sensors", "uploads"}));
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  // WAL mode is stored in the file, so a later connection reads it back.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

// A database at version 0 (made by SQLite, holding a table of someone
// else's) is migrated, and what it held stays.
TEST_F(LedgerTest, AVersionZeroDatabaseIsMigratedAndKeepsItsRows) {
  std::filesystem::create_directories(file.parent_path());
  {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE notes (text TEXT)");
    db.exec("INSERT INTO notes VALUES ('kept')");
    // A fresh SQLite file has user_version 0, which the ledger takes as "no schema yet".
    ASSERT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 0);
  }
  {
    ops::Ledger ledger(file);
    EXPECT_EQ(ledger.schema_version(), ops::LEDGER_SCHEMA_VERSION);
    EXPECT_TRUE(ledger.downloads().empty());
  }
  EXPECT_EQ(tables(), (std::vector<std::string>{"downloads", "notes", "sensors", "uploads"}));
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT text FROM notes").getString(), "kept");
  // Opening again runs no migration twice.
  EXPECT_NO_THROW(ops::Ledger{file});
}

TEST_F(LedgerTest, EveryTableGivesBackWhatItWasGiven) {
  ops::Ledger ledger(file);

  // Fields in order: address, ANT id, name, firmware, first seen, last seen, last state.
  ops::SensorRecord sensor{"C6:55:44:33:AB:CD", 43981, "NIMBA AB:CD", "1.2.3", 1000, 2000, "DOWNLOAD_READY"};
  ledger.note_sensor(sensor);
  ASSERT_TRUE(ledger.sensor(sensor.address));
  const auto got = *ledger.sensor(sensor.address);
  EXPECT_EQ(got.ant_id, sensor.ant_id);
  EXPECT_EQ(got.name, sensor.name);
  EXPECT_EQ(got.firmware, sensor.firmware);
  EXPECT_EQ(got.first_seen_us, 1000);
  EXPECT_EQ(got.last_seen_us, 2000);
  EXPECT_EQ(got.last_state, "DOWNLOAD_READY");
  // Seen again: the first sighting stays, the rest follows, a firmware not
  // read this time keeps the one known.
  ledger.note_sensor({sensor.address, std::nullopt, "NIMBA AB:CD", "", 5000, 5000, "READY"});
  // A second note for the same address updates the row in place: first_seen keeps 1000, and an
  // empty firmware keeps "1.2.3". An ant_id of nullopt, however, replaces the stored one.
  const auto again = *ledger.sensor(sensor.address);
  EXPECT_EQ(again.first_seen_us, 1000);
  EXPECT_EQ(again.last_seen_us, 5000);
  EXPECT_EQ(again.last_state, "READY");
  EXPECT_EQ(again.firmware, "1.2.3");
  EXPECT_FALSE(again.ant_id);
  EXPECT_EQ(ledger.sensors().size(), 1u);
  // An unknown address gives an empty optional, not an error.
  EXPECT_FALSE(ledger.sensor("C6:55:44:33:AB:CE"));

  // Text with quotes and SQL in it is data, nothing else.
  ops::DownloadRecord d;
  d.address = sensor.address;
  d.signal = "cbta:d";
  d.started_us = 10;
  d.ended_us = 20;
  d.buckets = 7;
  d.rows = 700;
  d.first_sample_us = -5;
  // A negative first sample and a value far beyond 32 bits check that the times round-trip as
  // 64-bit integers.
  d.last_sample_us = 9'000'000'000'000'000;
  // The quote and the SQL text must come back unchanged, so the value has to be bound, not spliced
  // into the statement.
  d.file = "/data/it's; DROP TABLE downloads; --.csv";
  d.size = 12345;
  d.sha256 = std::string(64, 'a');
  d.integrity = "700 samples";
  d.outcome = "saved";
  d.error = "";
  const auto id = ledger.add_download(d);
  EXPECT_GT(id, 0);
  // size and the sample times are left unset, and they come back as empty optionals.
  ops::DownloadRecord failed;
  failed.address = "C6:55:44:33:AB:CE";
  failed.signal = "cbta:d";
  failed.started_us = 30;
  failed.ended_us = 40;
  failed.outcome = "failed";
  failed.error = "BleError: gone";
  ledger.add_download(failed);
  // Rows come back in insertion order, so all[0] is the first download added.
  const auto all = ledger.downloads();
  ASSERT_EQ(all.size(), 2u);
  const auto& back = all[0];
  EXPECT_EQ(back.id, id);
  EXPECT_EQ(back.address, d.address);
  EXPECT_EQ(back.signal, d.signal);
  EXPECT_EQ(back.started_us, 10);
  EXPECT_EQ(back.ended_us, 20);
  EXPECT_EQ(back.buckets, 7);
  EXPECT_EQ(back.rows, 700);
  EXPECT_EQ(back.first_sample_us, -5);
  EXPECT_EQ(back.last_sample_us, d.last_sample_us);
  EXPECT_EQ(back.file, d.file);
  EXPECT_EQ(back.size, 12345);
  EXPECT_EQ(back.sha256, d.sha256);
  EXPECT_EQ(back.integrity, d.integrity);
  EXPECT_EQ(back.outcome, "saved");
  EXPECT_FALSE(all[1].size);
  EXPECT_FALSE(all[1].first_sample_us);
  EXPECT_EQ(all[1].error, "BleError: gone");

  struct Case {
    ops::LedgerQuery query;
    std::size_t rows;
  };
  // since 25 keeps only the failed download (started at 30). The address filter keeps only the
  // saved one. Both filters together match none. A quoted OR clause used as an address matches
  // nothing, because it is compared as text.
  for (const auto& c : {Case{{}, 2}, Case{{25, std::nullopt}, 1}, Case{{std::nullopt, sensor.address}, 1},
                        Case{{25, sensor.address}, 0}, Case{{std::nullopt, "' OR '1'='1"}, 0}}) {
    EXPECT_EQ(ledger.downloads(c.query).size(), c.rows)
        << c.query.since_us.value_or(-1) << " " << c.query.address.value_or("-");
  }

  // Fields in order: file, attempts, last attempt, next attempt, outcome, answer. A second note
  // for the same file replaces the first, so one row remains.
  ops::UploadRecord u{d.file, 1, 15, std::nullopt, "failed", "503 Service Unavailable"};
  ledger.note_upload(u);
  u.attempts = 2;
  u.last_attempt_us = 25;
  u.outcome = "sent";
  u.answer = "200 OK";
  ledger.note_upload(u);
  ASSERT_EQ(ledger.uploads().size(), 1u);
  const auto up = *ledger.upload(d.file);
  EXPECT_EQ(up.attempts, 2);
  EXPECT_EQ(up.last_attempt_us, 25);
  EXPECT_FALSE(up.next_attempt_us);
  EXPECT_EQ(up.outcome, "sent");
  EXPECT_EQ(up.answer, "200 OK");
}

TEST_F(LedgerTest, ASecondConnectionSeesCommittedRows) {
  ops::Ledger writer(file);
  // Two connections on the same file. The reader sees each commit without reopening.
  ops::Ledger reader(file);
  EXPECT_TRUE(reader.downloads().empty());
  ops::DownloadRecord d;
  d.address = "C6:55:44:33:AB:CD";
  d.signal = "cbta:d";
  d.outcome = "saved";
  writer.add_download(d);
  writer.note_upload({"/x.csv", 1, 1, std::nullopt, "sent", ""});
  EXPECT_EQ(reader.downloads().size(), 1u);
  EXPECT_EQ(reader.uploads().size(), 1u);
}

// Files that are not this program's ledger: refused with a line naming the
// file and the reason, and not one byte changed.
TEST_F(LedgerTest, AFileThatIsNoLedgerIsRefusedAndLeftAlone) {
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  std::string newer;
  {
    const auto p = dir / "newer.db";
    SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA user_version = 99");
  }
  newer = read_file(dir / "newer.db");
  const Case cases[] = {
      {"text", "not a database, just words\n", "the file is not a database"},
      {"binary", std::string(4096, '\x5a'), "the file is not a database"},
      {"newer", newer, "its schema version 99 is newer than this program's (1)"},
  };
  for (const auto& c : cases) {
    // The file is rewritten from scratch for each case, so one case's bytes never leak into the
    // next.
    std::filesystem::remove(file);
    {
      std::ofstream out(file, std::ios::binary);
      out << c.bytes;
    }
    try {
      ops::Ledger ledger(file);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const ops::LedgerError& e) {
      // The message names the path and the reason. For the newer case it states both 99 and the
      // current version.
      EXPECT_EQ(std::string(e.what()), "Cannot open the station ledger '" + file.string() + "': " + c.reason)
          << c.name;
    }
    EXPECT_EQ(read_file(file), c.bytes) << c.name;
    // No -wal file means the refused open never switched the file to WAL or wrote to it.
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal")) << c.name;
  }
}

}  // namespace

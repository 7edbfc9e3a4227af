// Files that end early (a download interrupted while writing, a copy still
// in progress) and files that are not text at all: a cut inside the last row
// keeps every complete row and is reported as a fault; a cut inside the
// header is still refused; what a refusal quotes of the file is a short,
// printable excerpt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_gui/ops/integrity.hpp"
#include "device_gui/ops/recording_file.hpp"

namespace ops = device_gui::ops;

namespace {

const std::string TABLE_HEADER = "time [UTC-OFS=+0100],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf_a0 [W/m2]\n";
const std::string ROW1 = "2018-03-05 09:15:30.25,1520237730250000,33500,37010,64,20\n";
const std::string ROW2 = "2018-03-05 09:15:39.85,1520237739850000,33510,37020,65,21\n";
const std::string RECORD_HEADER = "sep=,\nUTC-OFS=+0100,0,1\n";
const std::string RECORD_ROW = "2018-03-05 09:15:30.250000,1,2\n";

TEST(RecordingFileCut, CutInsideTheLastRowKeepsEveryCompleteRowAndIsAFault) {
  const std::string full = TABLE_HEADER + ROW1 + ROW2;
  // Two traces. 'inside the last value' drops 21 and the line end from ROW2, then adds '-': ROW2
  // keeps six fields but no line end, so it counts as cut and one row stays. 'the only row' keeps
  // 30 bytes of ROW1: the 22-character time, a comma and 7 digits, so 2 fields and no row. For the
  // record tab file, 27 bytes are the 26-character time and a comma, which also makes 2 fields.
  const struct {
    const char* name;
    std::string text;
    std::size_t rows;
    std::size_t fields;  // of the cut row
  } cases[] = {
      {"inside the time text", TABLE_HEADER + ROW1 + ROW2 + "2018-03-05 09:1", 2, 1},
      {"inside the time stamp", TABLE_HEADER + ROW1 + ROW2 + "2018-03-05 09:15:49.45,15202377", 2, 2},
      {"inside a value", TABLE_HEADER + ROW1 + ROW2 + "2018-03-05 09:15:49.45,1520237749450000,33", 2, 3},
      {"inside the last value", full.substr(0, full.size() - 3) + "-", 1, 6},
      {"on a negative time stamp's sign", TABLE_HEADER + ROW1 + "2018-03-05 09:15:49.45,-", 1, 2},
      {"the only row", TABLE_HEADER + ROW1.substr(0, 30), 0, 2},
      {"record tab file", RECORD_HEADER + RECORD_ROW + RECORD_ROW.substr(0, 27), 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // piece_bytes = 7 feeds the text in 7-byte pieces, so the cut must be found wherever it falls
    // relative to a piece boundary.
    const auto file = ops::parse_recording_text(c.text, "/d/cut.csv", {.progress = {}, .piece_bytes = 7});
    EXPECT_EQ(file.rows(), c.rows);
    // A cut row is reported here, not through unterminated_last_line, which is left for a whole
    // last row that lacks only its line end.
    ASSERT_TRUE(file.cut_last_row.has_value());
    EXPECT_EQ(file.cut_last_row->fields, c.fields);
    EXPECT_FALSE(file.unterminated_last_line);
    const auto report = ops::check_integrity(file);
    EXPECT_FALSE(report.sound());
    const auto problems = report.problems();
    EXPECT_NE(std::find(problems.begin(), problems.end(), "last line cut short (left out)"), problems.end());
    const auto lines = ops::report_lines(report);
    // The cut row's line is the table header line plus the kept rows plus one. That is 1 + 2 + 1 =
    // 4 for the first case, and 2 + 1 + 1 = 4 for the record tab file.
    const auto line = std::to_string(file.table_header_line + c.rows + 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Warning: the file ends inside line " + line + " (" + std::to_string(c.fields) + " of " +
                            std::to_string(file.cut_last_row->header_fields) + " fields); that row is left out"),
              lines.end())
        << lines.back();
    // report_json gives the same line as a number under cut_last_line.line.
    EXPECT_EQ(ops::report_json(report)["cut_last_line"]["line"], std::stoul(line));
  }
  // The rows before the cut are whole.
  const auto file = ops::parse_recording_text(TABLE_HEADER + ROW1 + ROW2 + "2018-03-05 09:1", "cut.csv");
  // Only the two whole rows remain. columns[1] is cbt [mC], since the time text and the timestamp
  // columns are not in columns.
  EXPECT_EQ(file.time_us, (std::vector<std::int64_t>{1520237730250000, 1520237739850000}));
  EXPECT_EQ(file.columns[1], (std::vector<double>{37010, 37020}));
  // A whole file has no cut.
  EXPECT_FALSE(ops::parse_recording_text(full).cut_last_row.has_value());
}

// A cut is accepted only in the last row, and only if what is there is valid. Refused are a cut
// header (even one missing only its line end), a short row that still has its line end, a last row
// with a seventh field, and a last row holding a non-number.
TEST(RecordingFileCut, CutsInTheHeaderAndBrokenRowsAreStillRefused) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"inside the table header", TABLE_HEADER.substr(0, 50), "line 1: the file ends inside its table header"},
      {"table header without line end", TABLE_HEADER.substr(0, TABLE_HEADER.size() - 1),
       "line 1: the file ends inside its table header"},
      {"inside the record tab header", RECORD_HEADER.substr(0, 15), "line 2: the file ends inside its table header"},
      {"too few fields in a row that has its line end", TABLE_HEADER + "2018-03-05 09:15:30.25,1,2\n" + ROW1,
       "line 2: 3 fields where the header has 6"},
      {"a last row with a field too many", TABLE_HEADER + ROW1 + ROW2.substr(0, ROW2.size() - 1) + ",7",
       "line 3: 7 fields where the header has 6"},
      {"a last row with a value that is no number", TABLE_HEADER + ROW1 + "2018-03-05 09:15:39.85,1520237739850000,x,",
       "line 3: column \"temp_a0 [mC]\": not a number: \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ops::parse_recording_text(c.text, "cut.csv");
      ADD_FAILURE() << "no error";
    } catch (const ops::RecordingFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// A refusal quotes a short stretch of the first line. Control bytes and NUL become uppercase \xHH
// escapes, a back slash is doubled, and a long line is cut off with '...'; the second case quotes
// 25 bytes of its line. The image case quotes only what precedes its line end. Every byte of the
// whole message must be printable ASCII.
TEST(RecordingFileCut, RefusalsQuoteAShortPrintableExcerpt) {
  std::string binary = "\x89PNG\r\n";
  std::string first_line = "\x1b[2J\x07";
  // Every seventh byte is NUL and the rest run through the alphabet (i = 1 gives 'B'), so the
  // escapes and the cut point can be read off the expected excerpt.
  for (int i = 0; i < 200; ++i) first_line += static_cast<char>(i % 7 == 0 ? 0 : 'A' + i % 26);
  const struct {
    const char* name;
    std::string text;
    std::string excerpt;
  } cases[] = {
      {"image header", binary + std::string("\0\0\0\rIHDR", 8), "(\"\\x89PNG\")"},
      {"control bytes and a long line", first_line + "\n",
       "(\"\\x1B[2J\\x07\\x00BCDEFG\\x00IJKLMN\\x00PQRST...\")"},
      {"a back slash is escaped too", "a\\b\n", "(\"a\\\\b\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ops::parse_recording_text(c.text, "x.bin");
      ADD_FAILURE() << "no error";
    } catch (const ops::RecordingFileError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.excerpt), std::string::npos) << text;
      for (const char ch : text) {
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << static_cast<int>(static_cast<unsigned char>(ch));
      }
    }
  }
  // Values in rows are quoted the same way.
  try {
    // The literal is split after \x01 because a hex escape would otherwise take the following 5
    // into the escape.
    ops::parse_recording_text(TABLE_HEADER + "2018-03-05 09:15:39.85,1520237739850000,3\x01" "5,1,2,3\n", "x.csv");
    ADD_FAILURE() << "no error";
  } catch (const ops::RecordingFileError& e) {
    EXPECT_NE(std::string(e.what()).find("not a number: \"3\\x015\""), std::string::npos) << e.what();
  }
}

}  // namespace

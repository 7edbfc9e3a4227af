// `velmora-cli inspect` on files that are not whole: a file cut in its last
// row is reported (every complete row) with the cut as a fault, exit 1; what
// is no recording at all stays unreadable, exit 2, and its error line quotes
// only a short printable excerpt of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/cli_run.hpp"

namespace {

namespace fs = std::filesystem;

using velmora::test::run_cli;
using velmora::test::run_shell;

const std::string WHOLE =
    "sep=,\nble_address=C4:3A:5B:12:AB:34\ndevice_id=42\nmeasurement_id=M-1\n"
    "PREVIEW FILE: heat flux and temperature calibration already applied and data downsampled.\n\n"
    "time [UTC-OFS=+0100],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf [W/m2],status\n"
    "2018-03-05 09:15:30.25,1520237730250000,33500,37010,64,20.5,4\n"
    "2018-03-05 09:15:39.85,1520237739850000,33500,37010,64,20.5,4\n"
    "2018-03-05 09:15:49.45,1520237749450000,33500,37010,64,20.5,4\n";

class InspectPartial : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_report_cut_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Standard error lines of `inspect <arguments>`, and the exit code.
  velmora::test::CliRun errors_of(const std::string& arguments) {
    return run_shell(std::string(VELMORA_CLI) + " inspect " + arguments + " 2>&1 >/dev/null </dev/null");
  }
  fs::path dir_;
};

TEST_F(InspectPartial, FileCutInItsLastRowIsReportedWithTheCutAsAFault) {
  const auto path = write("cut_PREVIEW.csv", WHOLE.substr(0, WHOLE.size() - 12));
  const auto run = run_cli("inspect " + path);
  EXPECT_EQ(run.exit_code, 1);
  const auto has = [&](const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
  };
  EXPECT_TRUE(has("Samples: 2"));
  EXPECT_TRUE(has("Last: 2018-03-05 09:15:39.85"));
  EXPECT_TRUE(has("Warning: the file ends inside line 10 (4 of 7 fields); that row is left out"));
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "Verdict: NOT sound: last line cut short (left out)");
  EXPECT_TRUE(errors_of(path).lines.empty());

  const auto json = run_cli("inspect --json " + path);
  EXPECT_EQ(json.exit_code, 1);
  ASSERT_EQ(json.lines.size(), 1u);
  const auto report = nlohmann::json::parse(json.lines[0]);
  EXPECT_EQ(report["samples"], 2);
  EXPECT_EQ(report["cut_last_line"]["line"], 10);
  EXPECT_EQ(report["sound"], false);

  // A cut inside the header is no recording to read.
  const auto header_cut = write("header_cut.csv", WHOLE.substr(0, WHOLE.find("timestamp")));
  EXPECT_EQ(run_cli("inspect " + header_cut).exit_code, 2);
  EXPECT_EQ(errors_of(header_cut).lines,
            std::vector<std::string>{
                "Error: RecordingFileError: header_cut.csv, line 7: the file ends inside its table header (cut short)"});
}

TEST_F(InspectPartial, BinaryFileIsNamedWithAShortPrintableExcerpt) {
  std::string bytes = "\x7f" "ELF\x02\x01\x01";
  bytes += std::string(9, '\0');
  bytes += "\x1b]0;owned\x07\x1b[2J";
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(0x80 + i % 100);
  bytes += "\n";
  const auto path = write("tool.bin", bytes);
  const auto run = errors_of(path);
  EXPECT_EQ(run.exit_code, 2);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0],
            "Error: RecordingFileError: tool.bin, line 1: not a recording of this tool: the first line is neither "
            "\"sep=,\" nor a table header (\"\\x7FELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00...\")");
}

// Text taken from a file that reads well (its header's items, its column
// names) reaches the terminal as printable text, and JSON output stays JSON.
TEST_F(InspectPartial, FileTextInTheReportIsPrintable) {
  const std::string text =
      "sep=,\nble_address=C4:3A:5B:12:AB:34\ndevice_id=4\x9b" "2\nmeasurement_id=M\x1b]0;owned\x07-\xff" "1 \xc3\xa9t\xc3\xa9\n"
      "settings\n\n"
      "time [UTC-OFS=+0100],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf [W/m2],status,note\x1b[31m\n"
      "2018-03-05 09:15:30.25,1520237730250000,33500,37010,64,20.5,4,\n"
      "2018-03-05 09:15:39.85,1520237739850000,33500,37010,64,20.5,4,1\n";
  const auto path = write("odd_PREVIEW.csv", text);
  const auto run = run_cli("inspect " + path);
  EXPECT_EQ(run.exit_code, 0);
  const auto has = [&](const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
  };
  // Valid UTF-8 letters stay; control bytes and broken sequences are escaped.
  EXPECT_TRUE(has("Device: C4:3A:5B:12:AB:34 (id 4\\x9B2)"));
  EXPECT_TRUE(has("Measurement: M\\x1B]0;owned\\x07-\\xFF1 \xc3\xa9t\xc3\xa9"));
  EXPECT_TRUE(has("Missing values: note\\x1B[31m 1"));
  for (const auto& line : run.lines) {
    for (const char ch : line) EXPECT_NE(static_cast<unsigned char>(ch) < 0x20, true) << line;
  }

  const auto json = run_cli("inspect --json " + path);
  EXPECT_EQ(json.exit_code, 0);
  ASSERT_EQ(json.lines.size(), 1u);
  const auto report = nlohmann::json::parse(json.lines[0]);
  EXPECT_EQ(report["measurement_id"], "M\x1b]0;owned\x07-\xef\xbf\xbd" "1 \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(report["sound"], true);
}

}  // namespace

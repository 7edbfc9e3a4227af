// `velmora-cli inspect` as a user runs it, over recording files this test
// writes: the report on standard output (text or JSON) and the exit status
// (0 sound, 1 faults, 2 unreadable).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli_run.hpp"

namespace {

namespace fs = std::filesystem;

using velmora::test::CliRun;
using velmora::test::run_cli;

// Preview rows 9.6 s apart from 2018-03-05 09:15:30.25 local (+0100); rows
// from `gap_after` on come 10 minutes later.
std::string preview_file(int rows, int gap_after = -1) {
  std::string text =
      "sep=,\nble_address=C4:3A:5B:12:AB:34\ndevice_id=42\nmeasurement_id=M-1\n"
      "PREVIEW FILE: heat flux and temperature calibration already applied and data downsampled.\n\n"
      "time [UTC-OFS=+0100],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf [W/m2],status\n";
  // Microseconds of the first row, the value the column carries; each row adds 9.6 s, so
  // preview_file(10) spans 86.4 s.
  std::int64_t t = 1520237730250000;
  for (int i = 0; i < rows; ++i) {
    // The gap is added before row `gap_after`, so with `gap_after` 5 row 5 lies 609.6 s after row
    // 4 (9.6 s step plus 600 s).
    if (i == gap_after) t += 600'000'000;
    // The local-time text is not what times a row; the column is.
    text += "2018-03-05 09:15:30.25," + std::to_string(t) + ",33500,37010,64,20.5,4\n";
    t += 9'600'000;
  }
  return text;
}

// Each test gets a folder named by the process id, removed with everything in it on teardown.
class Inspect : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("inspect_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(Inspect, SoundFileReportsItsFiguresAndExitsZero) {
  const auto path = write("sound_PREVIEW.csv", preview_file(10));
  const auto run = run_cli("inspect " + path);
  EXPECT_EQ(run.exit_code, 0);
  const auto has = [&](const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
  };
  EXPECT_TRUE(has("Kind: preview, storage format 1"));
  EXPECT_TRUE(has("Device: C4:3A:5B:12:AB:34 (id 42)"));
  EXPECT_TRUE(has("Samples: 10"));
  EXPECT_TRUE(has("First: 2018-03-05 09:15:30.25 (UTC+0100)"));
  EXPECT_TRUE(has("Median interval: 9.6 s"));
  EXPECT_TRUE(has("Gaps: none"));
  ASSERT_FALSE(run.lines.empty());
  // The verdict is expected as the report's closing line.
  EXPECT_EQ(run.lines.back(), "Verdict: sound");
}

TEST_F(Inspect, ExitStatusIsTheWorstOfAllFilesAndJsonHasOneObjectEach) {
  const auto sound = write("a.csv", preview_file(10));
  const auto gap = write("b.csv", preview_file(10, 5));
  const auto cut = write("c.csv", preview_file(3).substr(0, preview_file(3).size() - 20));
  const auto missing = (dir_ / "none.csv").string();

  // One file with a gap makes the run exit 1 even though the other is sound.
  EXPECT_EQ(run_cli("inspect " + sound + " " + gap).exit_code, 1);
  EXPECT_EQ(run_cli("inspect " + missing).exit_code, 2);

  const auto run = run_cli("inspect --json " + sound + " " + gap + " " + cut + " " + missing);
  // The worst of the four (the missing file's 2) sets the exit status, and each file still prints
  // one JSON line, in argument order.
  EXPECT_EQ(run.exit_code, 2);
  ASSERT_EQ(run.lines.size(), 4u);
  const auto a = nlohmann::json::parse(run.lines[0]);
  EXPECT_EQ(a["sound"], true);
  EXPECT_EQ(a["samples"], 10);
  const auto b = nlohmann::json::parse(run.lines[1]);
  EXPECT_EQ(b["sound"], false);
  ASSERT_EQ(b["gaps"].size(), 1u);
  // The gap starts at row 4: 09:15:30.25 plus 4 × 9.6 s is 09:16:08.65 local.
  EXPECT_EQ(b["gaps"][0]["start"]["local"], "2018-03-05T09:16:08.650000+01:00");
  EXPECT_DOUBLE_EQ(b["gaps"][0]["length_s"].get<double>(), 609.6);
  // Cut inside its last row: read up to the cut, and not sound.
  const auto c = nlohmann::json::parse(run.lines[2]);
  EXPECT_EQ(c["samples"], 2) << c.dump();
  EXPECT_EQ(c["cut_last_line"]["line"], 10) << c.dump();
  EXPECT_EQ(c["sound"], false);
  const auto d = nlohmann::json::parse(run.lines[3]);
  // A file that cannot be opened yields an object with an `error` text instead of figures.
  EXPECT_NE(d["error"].get<std::string>().find("IOError: Cannot open"), std::string::npos) << d.dump();
}

}  // namespace

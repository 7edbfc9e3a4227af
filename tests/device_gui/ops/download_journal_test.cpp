// The download journal's state file: the exact text earlier runs left on
// disk must keep resuming, and what a flush writes must read the same way.
#include "device_gui/ops/download_journal.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace qfa = quarnel_firmware_api;
namespace ops = device_gui::ops;

// The state file as stored journals hold it, byte for byte.
const std::string STORED =
    R"({"version":1,"address":"C6:55:44:33:AB:CD","sensor":"cbta:d",)"
    R"("readout":{"version":1,"states":[{"sensor_id":"cbta:d","columns":null,"top":900,"current":640,"end":0}]},)"
    R"("data_bytes":0,"offset_us":-25})";

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-journal-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DownloadJournal, StoredStateFileResumesAndAFlushWritesItByteForByte) {
  TempDir dir;
  const qfa::ReadoutState state({qfa::ReadoutRecord{"cbta:d", std::nullopt, 900, 640, 0}});

  // Written: a bucket without data still moves the journal's state.
  {
    ops::DownloadJournal journal(dir.path, "C6:55:44:33:AB:CD", "cbta:d");
    qfa::BucketStreamElement element;
    element.sensor_id = "cbta:d";
    element.seq = 641;
    element.state = state;
    journal.record(element, -25);
    journal.flush();
    EXPECT_EQ(read_text(journal.folder() / "state.json"), STORED);
  }

  // Read back from the stored text, and written again unchanged.
  std::filesystem::remove_all(dir.path);
  ops::DownloadJournal journal(dir.path, "C6:55:44:33:AB:CD", "cbta:d");
  std::filesystem::create_directories(journal.folder());
  std::ofstream(journal.folder() / "state.json") << STORED;
  std::ofstream(journal.folder() / "data.bin");
  const auto resumed = journal.resume(900);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->state, state);
  EXPECT_EQ(resumed->offset_us, -25);
  EXPECT_TRUE(resumed->elements.empty());
  journal.mark_saved(dir.path / "file.csv");
  EXPECT_EQ(read_text(journal.folder() / "state.json"),
            STORED.substr(0, STORED.size() - 1) + R"(,"saved_as":")" + (dir.path / "file.csv").string() + "\"}");
}

}  // namespace

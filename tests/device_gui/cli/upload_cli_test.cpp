// `velmora-cli upload` as a user runs it: the files a download could not
// upload (--pending, the list in the per-user data folder the test points
// at a temporary folder) or the files named, sent to the mock upload
// endpoint on loopback; the exit status says whether all were sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_gui/ops/upload_queue.hpp"
#include "simulator/mock_servers.hpp"
#include "tests/support/cli_run.hpp"

namespace {

namespace ops = device_gui::ops;
namespace sim = velmora::sim;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("upload_cli_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "files");
    servers.start();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path file(const std::string& name, const std::string& text) {
    const auto path = dir / "files" / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The list the tool reads: $XDG_CONFIG_HOME/Dovrana/Velmora/pending_uploads.txt.
  ops::UploadQueue queue() { return ops::UploadQueue(dir / "config" / "Dovrana" / "Velmora" / "pending_uploads.txt"); }

  velmora::test::CliRun upload(const std::string& arguments, const std::string& upload_url) {
    return velmora::test::run_cli("upload " + arguments, {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                          {"VELMORA_UPLOAD_URL", upload_url},
                                                          {"VELMORA_UPLOAD_CONNECT_TIMEOUT_S", "2"},
                                                          {"VELMORA_UPLOAD_STALL_TIMEOUT_S", "2"}});
  }

  std::filesystem::path dir;
  sim::MockServers servers;
};

TEST_F(CliUpload, PendingAndNamedFilesAndTheExitStatus) {
  // Nothing to do is not a failure; no files and no --pending is a usage error.
  EXPECT_EQ(upload("", servers.upload_url()).exit_code, 2);
  EXPECT_EQ(upload("--pending", servers.upload_url()).exit_code, 0);

  // Listed: one file meant for the preview address, one that was deleted
  // since. The first is sent where it was meant to go, the second named
  // and dropped from the list; not all were sent, so status 1.
  const auto preview = file("p.csv", "sep=,\r\npreview\r\n");
  const auto gone = dir / "files" / "gone.csv";
  queue().remember(preview, servers.upload_url() + "/preview");
  queue().remember(gone, servers.upload_url());
  auto run = upload("--pending", "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{"Uploaded " + preview.string()});
  EXPECT_TRUE(queue().pending().empty());
  auto uploads = servers.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].preview);
  EXPECT_EQ(uploads[0].csv, read_file(preview));

  // Named files go to the configured address; without one nothing is sent.
  const auto logging = file("2018-03-05T08-15-30.250Z_C43A5B12AB34.csv", "sep=,\r\nlogging\r\n");
  EXPECT_EQ(upload(logging.string(), "").exit_code, 1);
  EXPECT_EQ(servers.uploads().size(), 1u);
  run = upload(logging.string(), servers.upload_url());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.lines, std::vector<std::string>{"Uploaded " + logging.string()});
  uploads = servers.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_FALSE(uploads[1].preview);
  EXPECT_EQ(uploads[1].csv, read_file(logging));
}

}  // namespace

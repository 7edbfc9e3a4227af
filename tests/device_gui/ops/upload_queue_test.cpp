// The list of files not uploaded and the uploads that send them again: the
// list survives odd path characters and many writers at once, and
// `upload_files` sends each file once to where it was meant to go, keeps
// what failed and forgets what was sent or is gone. Uploads go to the mock
// upload endpoint on loopback.
#include "device_gui/ops/upload_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "simulator/mock_servers.hpp"

namespace {

namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;
namespace sim = velmora::sim;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct UploadQueueTest : ::testing::Test {
  std::filesystem::path dir;
  std::filesystem::path list;
  qfa::UploadOptions options;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("upload_queue_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "files");
    list = dir / "data" / "pending_uploads.txt";
    options.connect_timeout = 2s;
    options.stall_timeout = 2s;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path file(const std::string& name, const std::string& text = "sep=,\r\na,b\r\n") {
    const auto path = dir / "files" / name;
    write_file(path, text);
    return path;
  }
};

TEST_F(UploadQueueTest, ListKeepsOddPathsAndAddressesAcrossObjects) {
  const auto odd = dir / "files" / "tab\there%20and\nnew line\r.csv";
  {
    ops::UploadQueue queue(list);
    EXPECT_TRUE(queue.pending().empty());  // no list yet
    queue.remember(odd, "http://127.0.0.1:1/upload/preview");
    queue.remember(dir / "files" / "b.csv", "http://127.0.0.1:1/upload");
    // Remembered again under another address: one entry, the new address.
    queue.remember(odd, "http://127.0.0.1:2/upload%09x");
  }
  ops::UploadQueue queue(list);
  auto pending = queue.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].file, odd);
  EXPECT_EQ(pending[0].url, "http://127.0.0.1:2/upload%09x");
  EXPECT_EQ(pending[1].file, dir / "files" / "b.csv");

  // A relative name is the same file as its absolute path.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  queue.forget("files/b.csv");
  std::filesystem::current_path(cwd);
  pending = queue.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].file, odd);
  queue.forget(odd);
  EXPECT_TRUE(queue.pending().empty());
}

// Downloads on several dongles finish at once and each remembers its file:
// none may be lost to another's rewrite of the list.
TEST_F(UploadQueueTest, WritersAtOnceLoseNoEntry) {
  constexpr int THREADS = 4;
  constexpr int EACH = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      ops::UploadQueue queue(list);
      for (int i = 0; i < EACH; ++i) queue.remember(dir / fmt::format("{}_{}.csv", t, i), "http://127.0.0.1:1/upload");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ops::UploadQueue(list).pending().size(), static_cast<std::size_t>(THREADS * EACH));
}

TEST(UploadUrlFor, PreviewFilesGoToThePreviewAddress) {
  struct Case {
    const char* file;
    const char* base;
    const char* url;
  };
  for (const auto& c : std::vector<Case>{
           {"/d/2018-03-05T08-15-30.250Z_C43A5B12AB34_PREVIEW.csv", "https://x/upload", "https://x/upload/preview"},
           {"/d/2018-03-05T08-15-30.250Z_C43A5B12AB34_PREVIEW_2.csv", "https://x/upload", "https://x/upload/preview"},
           {"/d/2018-03-05T08-15-30.250Z_C43A5B12AB34.csv", "https://x/upload", "https://x/upload"},
           {"/d/2018-03-05T08-15-30.250Z_C43A5B12AB34_1.csv", "https://x/upload", "https://x/upload"},
           {"/d/PREVIEW_notes.csv", "https://x/upload", "https://x/upload"},
           {"/d/a_PREVIEW.csv", "", ""},
       }) {
    EXPECT_EQ(ops::upload_url_for(c.file, c.base), c.url) << c.file;
  }
}

// A listed file whose whole folder is gone (a drive not mounted now) is not
// forgotten: it is sent once the folder is back.
TEST_F(UploadQueueTest, AFileWhoseFolderIsGoneWaitsForIt) {
  sim::MockServers servers;
  servers.start();
  ops::UploadQueue queue(list);
  const auto drive = dir / "drive";
  std::filesystem::create_directories(drive);
  const auto on_drive = drive / "b.csv";
  write_file(on_drive, "sep=,\r\nx\r\n2\r\n");
  queue.remember(on_drive, servers.upload_url());
  std::filesystem::rename(drive, dir / "unmounted");

  const auto away = ops::upload_files(queue, {}, servers.upload_url(), options);
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].sent);
  EXPECT_EQ(away[0].text, "Upload failed: its folder cannot be found; the file is kept at " + on_drive.string());
  ASSERT_EQ(queue.pending().size(), 1u);

  std::filesystem::rename(dir / "unmounted", drive);
  const auto back = ops::upload_files(queue, {}, servers.upload_url(), options);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].sent) << back[0].text;
  EXPECT_TRUE(queue.pending().empty());
  EXPECT_EQ(servers.uploads().size(), 1u);
}

// The pending files: one is sent (and forgotten), one is gone (reported and
// forgotten), one goes to a closed port (reported and kept). Files named on
// the command line: a listed one keeps its address, another goes to the
// configured one ("/preview" for a preview), a file named twice is sent once.
TEST_F(UploadQueueTest, UploadsSendForgetAndKeepAsTheyShould) {
  sim::MockServers servers;
  servers.start();
  ops::UploadQueue queue(list);
  const auto good = file("a.csv", "sep=,\r\nx\r\n1\r\n");
  const auto gone = file("gone.csv");
  const auto blocked = file("blocked.csv");
  queue.remember(good, servers.upload_url());
  queue.remember(gone, servers.upload_url());
  queue.remember(blocked, "http://127.0.0.1:9/upload");
  std::filesystem::remove(gone);

  std::vector<std::string> seen;
  const auto reports = ops::upload_files(queue, {}, servers.upload_url(), options,
                                         [&](const ops::UploadReport& r) { seen.push_back(r.text); });
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(reports[0].sent);
  EXPECT_EQ(reports[0].text, "Uploaded " + good.string());
  EXPECT_FALSE(reports[1].sent);
  EXPECT_EQ(reports[1].text, "File not found: " + gone.string() + "; removed from the files not uploaded");
  EXPECT_FALSE(reports[2].sent);
  EXPECT_TRUE(reports[2].text.starts_with("Upload failed: HTTP POST http://127.0.0.1:9/upload failed: "))
      << reports[2].text;
  EXPECT_TRUE(reports[2].text.ends_with("; the file is kept at " + blocked.string())) << reports[2].text;
  auto pending = queue.pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].file, blocked);
  auto uploads = servers.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].csv, read_file(good));
  EXPECT_FALSE(uploads[0].preview);

  // Named: the listed file keeps its (closed) address; the preview goes to
  // the preview address; `good` named twice goes once.
  servers.clear_uploads();
  const auto preview = file("2018-03-05T08-15-30.250Z_C43A5B12AB34_PREVIEW.csv", "sep=,\r\np\r\n");
  const auto named = ops::upload_files(queue, {blocked, preview, good, good}, servers.upload_url(), options);
  ASSERT_EQ(named.size(), 3u);
  EXPECT_FALSE(named[0].sent);
  EXPECT_TRUE(named[1].sent);
  EXPECT_TRUE(named[2].sent);
  uploads = servers.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(uploads[0].preview);
  EXPECT_EQ(uploads[0].csv, read_file(preview));
  EXPECT_FALSE(uploads[1].preview);

  // A refused upload (an answer, but not a success) is a failure too and the
  // file stays listed; with no address configured nothing is tried.
  sim::DmsFaults refuse;
  refuse.errors[sim::Endpoint::UPLOAD] = sim::ErrorFault{503, -1};
  servers.set_faults(refuse);
  const auto refused = ops::upload_files(queue, {preview}, servers.upload_url(), options);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, ops::upload_failed_text("503 Server Error: Service Unavailable for url: " +
                                                         servers.upload_url() + "/preview",
                                                     preview));
  const auto unconfigured = ops::upload_files(queue, {good}, "", options);
  ASSERT_EQ(unconfigured.size(), 1u);
  EXPECT_EQ(unconfigured[0].text,
            std::string(ops::NO_UPLOAD_ADDRESS_TEXT) + "; the file is kept at " + good.string());
  pending = queue.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].file, preview);
  EXPECT_EQ(pending[1].url, servers.upload_url() + "/preview");
}

}  // namespace

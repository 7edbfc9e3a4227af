// `velmora --view FILE...` run as a user runs it (offscreen, with its own
// data directory): a file that cannot be shown is named on standard error
// with the text of the box in its window, and the program ends non-zero
// when no file at all could be shown. A termination signal closes the
// windows, as a user closing them would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Viewer {
 public:
  Viewer(const std::vector<std::string>& files, const fs::path& home, const fs::path& stderr_path) {
    std::vector<std::string> argv_text{VELMORA_PROGRAM, "--view"};
    argv_text.insert(argv_text.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.string(),
                                      "XDG_RUNTIME_DIR=" + home.string()};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    started_ = posix_spawn(&pid_, VELMORA_PROGRAM, &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Viewer() {
    if (started_ && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  void terminate() { ::kill(pid_, SIGTERM); }
  // The exit status if the program ended within `limit` (a program that
  // waits on a box it cannot show never does).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exit_code_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  std::optional<int> exit_code_;
};

// The program's own lines in `path` (Qt may add notes of its own).
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("velmora: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Those lines once there are `count` of them (or what there is when `limit`
// has passed).
std::vector<std::string> wait_lines(const fs::path& path, std::size_t count, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto lines = lines_of(path);
  while (lines.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    lines = lines_of(path);
  }
  return lines;
}

class ViewProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("view_program_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "home");
    fs::permissions(dir_ / "home", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(ViewProgram, FilesThatCannotBeShownAreNamedAndNoneShownExitsNonZero) {
  const auto missing = (dir_ / "missing.csv").string();
  const auto empty = write("empty.csv", "");
  const auto binary = write("photo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\x1b[2J", 20));
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> errors;
    int exit_code;
  } cases[] = {
      {"missing, empty and binary",
       {missing, empty, binary},
       {"velmora: Cannot show " + missing + ": IOError: Cannot open '" + missing + "': No such file or directory",
        "velmora: Cannot show " + empty + ": RecordingFileError: empty.csv, line 1: the file is empty",
        "velmora: Cannot show " + binary +
            ": RecordingFileError: photo.png, line 1: not a recording of this tool: the first line is neither "
            "\"sep=,\" nor a table header (\"\\x89PNG\")"},
       2},
      // One file shown (a file cut in its last row is one) is a run that
      // showed something.
      {"missing and cut",
       {missing, write("cut.csv", "time [UTC-OFS=+0100],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf_a0 [W/m2]\n"
                                  "2018-03-05 09:15:30.25,1520237730250000,33500,37010,64,20\n"
                                  "2018-03-05 09:15:39.85,1520237739850000,33510,37")},
       {"velmora: Cannot show " + missing + ": IOError: Cannot open '" + missing + "': No such file or directory"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto errors = dir_ / "stderr.txt";
    Viewer viewer(c.files, dir_ / "home", errors);
    ASSERT_TRUE(viewer.started());
    auto lines = wait_lines(errors, c.errors.size(), 30s);
    // The windows read their files side by side: the lines come in any order.
    std::sort(lines.begin(), lines.end());
    auto expected = c.errors;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // The boxes wait for the user without holding the program: it still
    // answers the signal that closes its windows.
    viewer.terminate();
    EXPECT_EQ(viewer.wait_exit(30s), std::optional<int>(c.exit_code));
  }
}

}  // namespace

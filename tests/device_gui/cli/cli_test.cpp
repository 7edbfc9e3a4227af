// velmora-cli as a user runs it: the scan subcommand against its own
// simulated room, and the usage errors of the command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Run {
  int exit_code = -1;
  std::vector<std::string> lines;
};

// Runs the tool with `arguments`, collecting its standard output by line.
Run run_cli(const std::string& arguments) {
  Run run;
  const std::string command = std::string(VELMORA_CLI) + " " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  std::string output;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

TEST(CliScan, SimulatedRoomListsEachSensorOnceInRowLayoutSortedByAddress) {
  const auto run = run_cli("scan --simulate --seconds 1");
  EXPECT_EQ(run.exit_code, 0);
  // Seen by both dongles, listed once; the heart-rate monitor is no sensor.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "NIMBA C6:55:44:33:AB:CD (ANT 43981)    ready",
                           "NIMBA C8:00:11:22:01:02 (ANT   258)    download_ready",
                           "NIMBA D2:00:11:22:12:34 (ANT  4660)    logging*",
                       }));
}

TEST(CliScan, BadCommandLinesFail) {
  for (const char* arguments : {"", "scan --seconds 0", "scan --seconds x", "frobnicate"}) {
    SCOPED_TRACE(arguments);
    const auto run = run_cli(arguments);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_TRUE(run.lines.empty() || run.lines.front().find("(ANT") == std::string::npos);
  }
}

}  // namespace

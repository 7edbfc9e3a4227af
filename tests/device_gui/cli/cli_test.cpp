// velmora-cli as a user runs it: the scan subcommand against the simulated
// world, and the usage errors of the command line.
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

TEST(CliScan, SimulatedWorldListsItsFiveSensorsOnceInRowLayoutSortedByAddress) {
  const auto run = run_cli("scan --simulate --seconds 1");
  EXPECT_EQ(run.exit_code, 0);
  // The default world's sensors (fixed identities), each seen by both
  // dongles and listed once.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "NIMBA D2:BE:6B:07:B4:E6 (ANT 46310)    logging",
                           "NIMBA DA:44:E5:90:F9:6E (ANT 63854)    ready",
                           "NIMBA E6:7C:81:45:21:48 (ANT  8520)    ready",
                           "NIMBA E7:CB:E1:A0:86:B1 (ANT 34481)    measuring",
                           "NIMBA F5:B1:D1:83:62:D5 (ANT 25301)    download_ready",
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

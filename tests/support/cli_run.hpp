// Runs velmora-cli (the path the test target defines as VELMORA_CLI) as a
// child process and collects its exit code and standard output lines.
//
// Plain function for the test thread; standard error is dropped and standard
// input is empty, so the tool sees no terminal.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

struct CliRun {
  int exit_code = -1;
  std::vector<std::string> lines;
};

// `arguments` as typed on a shell line; `environment` settings go before the
// command (values quoted with ').
inline CliRun run_cli(const std::string& arguments,
                      const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  CliRun run;
  std::string command;
  for (const auto& [name, value] : environment) command += name + "='" + value + "' ";
  command += std::string(VELMORA_CLI) + " " + arguments + " 2>/dev/null </dev/null";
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

}  // namespace velmora::test

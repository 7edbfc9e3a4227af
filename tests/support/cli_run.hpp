// Runs velmora-cli (the path the test target defines as VELMORA_CLI), or any
// shell command, as a child process and collects its exit code and standard
// output lines.
//
// Plain functions for the test thread; `run_cli` drops standard error and
// gives an empty standard input, so the tool sees no terminal.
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

// Runs a whole shell `command` and collects its exit code and standard
// output lines (the caller redirects standard error and input).
inline CliRun run_shell(const std::string& command) {
  CliRun run;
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

// `arguments` as typed on a shell line; `environment` settings go before the
// command (values quoted with ').
inline CliRun run_cli(const std::string& arguments,
                      const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  std::string command;
  for (const auto& [name, value] : environment) command += name + "='" + value + "' ";
  return run_shell(command + std::string(VELMORA_CLI) + " " + arguments + " 2>/dev/null </dev/null");
}

}  // namespace velmora::test

// `velmora-cli token set|clear|status`: the device management server token
// in the system keyring (or the private token file where no keyring can be
// reached; ops/dms_token.hpp). `set` reads the token from the terminal
// without echo, or from standard input when that is not a terminal, so it
// never stands in the process list or the shell history; nothing prints it.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "device_gui/cli/command.hpp"
#include "device_gui/ops/dms_token.hpp"

namespace device_gui::cli {

namespace ops = device_gui::ops;

namespace {

// The terminal's settings while echo is off, put back by a signal too.
termios saved_terminal{};
volatile std::sig_atomic_t echo_off = 0;

extern "C" void restore_echo_and_end(int signal_number) {
  if (echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// One line from the terminal with echo off (prompted on standard error), or
// from standard input when it is not a terminal.
std::string read_token_line() {
  std::string line;
  if (!::isatty(STDIN_FILENO)) {
    std::getline(std::cin, line);
  } else {
    std::cerr << "DMS token: " << std::flush;
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
      termios quiet = saved_terminal;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      auto old_int = std::signal(SIGINT, restore_echo_and_end);
      auto old_term = std::signal(SIGTERM, restore_echo_and_end);
      echo_off = 1;
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
      std::getline(std::cin, line);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
      echo_off = 0;
      std::signal(SIGINT, old_int);
      std::signal(SIGTERM, old_term);
    } else {
      std::getline(std::cin, line);
    }
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

int run_set() {
  const std::string token = read_token_line();
  const auto stored = ops::store_dms_token(token);
  if (stored.where == ops::TokenStore::KEYRING) {
    std::cout << "Token stored in the system keyring.\n";
  } else {
    std::cout << "No keyring service reachable (" << stored.keyring_error << ").\n"
              << "Token stored in " << stored.file.string() << " (readable only by you, mode 0600).\n";
  }
  return 0;
}

int run_clear() {
  const auto cleared = ops::clear_dms_token();
  if (cleared.keyring_reachable) {
    std::cout << "Token removed from the system keyring.\n";
  } else {
    std::cout << "No keyring service reachable (" << cleared.keyring_error << ").\n";
  }
  if (cleared.file_removed) std::cout << "Token file " << ops::token_file_path().string() << " removed.\n";
  return 0;
}

int run_status() {
  const auto resolved = ops::resolve_dms_token({});
  std::cout << "DMS token: " << ops::token_status_text(resolved.source) << "\n";
  return 0;
}

struct TokenOptions {
  CLI::App* set = nullptr;
  CLI::App* clear = nullptr;
};

}  // namespace

Command token_command() {
  return {"token", "Store, remove or check the device management server token (kept in the system keyring)",
          [](CLI::App& sub) {
            auto options = std::make_shared<TokenOptions>();
            sub.require_subcommand(1);
            options->set = sub.add_subcommand(
                "set", "Store the token, read from the terminal without echo (or from standard input)");
            options->clear = sub.add_subcommand("clear", "Remove the stored token");
            sub.add_subcommand("status", "Say whether a token is set and where it comes from (never its value)");
            return [options] {
              if (options->set->parsed()) return run_set();
              if (options->clear->parsed()) return run_clear();
              return run_status();
            };
          }};
}

}  // namespace device_gui::cli

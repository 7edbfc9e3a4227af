// The progress velmora-cli shows while a command runs on several devices:
// on a terminal one bar per device, redrawn in place below the lines printed
// so far; otherwise plain lines. A question on the terminal pauses it: the
// bars are taken away before the question is written, and neither a redraw
// nor a line of another device is written until the answer has been read;
// then the lines held back and the bars follow below the answer.
//
// Threads: `update` is called by the BLE workers, the rest by the main
// thread or (`ask`) by a worker with a question; serialised inside. Callers
// ask one question at a time.
#pragma once

#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "firmware_api/concurrency/progress_notifier.hpp"

namespace device_gui::cli {

class ConsoleProgress {
 public:
  struct Device {
    std::string address;
    std::string label;  // its name, else the address
  };

  // `tty`: `err` is a terminal (bars redrawn in place). Draws the bars.
  ConsoleProgress(const std::vector<Device>& devices, bool messages_to_stdout, std::ostream& out, std::ostream& err,
                  bool tty);

  void update(const std::string& address, const quarnel_firmware_api::ProgressUpdate& update);
  void finish(const std::string& address, const std::string& status);
  // Result and failure lines, printed above the bars.
  void result_line(bool to_stdout, const std::string& line);

  // Writes `prompt` on `err` with the bars taken away and reads one line
  // from `in` (nothing at end of input) while the display waits.
  std::optional<std::string> ask(const std::string& prompt, std::istream& in);

 private:
  struct Row {
    std::string address;
    std::string label;
    double fraction;
    std::string status;
  };

  Row* find(const std::string& address);
  void erase_bars();
  void draw_bars();
  void redraw();
  void print_line(bool to_stdout, const std::string& line);

  std::ostream& out_;
  std::ostream& err_;
  const bool tty_;
  const bool messages_to_stdout_;
  std::mutex mutex_;
  std::vector<Row> rows_;
  int drawn_ = 0;
  bool question_open_ = false;
  std::vector<std::pair<bool, std::string>> held_lines_;  // (to standard output, line) while a question is open
};

}  // namespace device_gui::cli

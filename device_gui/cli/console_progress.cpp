/*
 * Shows per-device progress for velmora-cli and prints device lines above it, with one mutex over
 * all of it. Each device has a Row whose fraction and status `update` and `finish` change. On a
 * terminal the rows are drawn as bars at the bottom of standard error. Every printed line first
 * erases the bars, then draws them again below itself. `ask` sets `question_open_`, which stops
 * all drawing and queues printed lines in `held_lines_` until the answer has been read.
 */
#include "device_gui/cli/console_progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "firmware_api/core/error_text.hpp"

namespace device_gui::cli {

namespace qfa = quarnel_firmware_api;

ConsoleProgress::ConsoleProgress(const std::vector<Device>& devices, bool messages_to_stdout, std::ostream& out,
                                 std::ostream& err, bool tty)
    : out_(out), err_(err), tty_(tty), messages_to_stdout_(messages_to_stdout) {
  // Every row starts empty with status "waiting". `rows_` is filled only here, so the pointers
  // `find` returns stay valid.
  for (const auto& device : devices) rows_.push_back(Row{device.address, device.label, 0.0, "waiting"});
  std::lock_guard lock(mutex_);
  draw_bars();
}

void ConsoleProgress::update(const std::string& address, const qfa::ProgressUpdate& update) {
  std::lock_guard lock(mutex_);
  auto* row = find(address);
  // An address without a row still gets a label (the device's name, else its address) for its
  // printed line, but it changes no bar.
  auto label = [row](const qfa::DeviceRef& device) {
    if (row) return row->label;
    return device.name.empty() ? device.address : device.name;
  };
  if (const auto* fraction = std::get_if<double>(&update)) {
    // The clamp keeps the filled cells between 0 and 30, so a fraction of 1.2 draws a full bar.
    if (row) row->fraction = std::clamp(*fraction, 0.0, 1.0);
    redraw();
  } else if (const auto* message = std::get_if<qfa::DeviceMessage>(&update)) {
    if (row) row->status = message->message;
    print_line(messages_to_stdout_, label(message->device) + ": " + message->message);
  } else if (const auto* failure = std::get_if<qfa::DeviceFailure>(&update)) {
    std::string text = failure->message;
    if (failure->error) text += " " + qfa::exception_to_oneliner(failure->error);
    if (row) row->status = text;
    print_line(false, label(failure->device) + ": " + text);
  } else if (const auto* text = std::get_if<std::string>(&update)) {
    print_line(false, *text);
  }
}

void ConsoleProgress::finish(const std::string& address, const std::string& status) {
  std::lock_guard lock(mutex_);
  if (auto* row = find(address)) {
    row->status = status;
    redraw();
  }
}

void ConsoleProgress::result_line(bool to_stdout, const std::string& line) {
  std::lock_guard lock(mutex_);
  print_line(to_stdout, line);
}

std::optional<std::string> ConsoleProgress::ask(const std::string& prompt, std::istream& in) {
  {
    std::lock_guard lock(mutex_);
    erase_bars();
    question_open_ = true;
    err_ << prompt << std::flush;
  }
  // Read without the lock: the other workers go on, their output held back.
  std::string answer;
  const bool got = static_cast<bool>(std::getline(in, answer));
  std::lock_guard lock(mutex_);
  question_open_ = false;
  // The answer's line ends the question; without one (end of input) the
  // lines that follow start on a line of their own.
  if (!got) err_ << "\n";
  // Lines held while the question was open are printed in the order they arrived, before the bars
  // come back.
  for (const auto& [to_stdout, line] : std::exchange(held_lines_, {})) print_line(to_stdout, line);
  draw_bars();
  if (!got) return std::nullopt;
  return answer;
}

ConsoleProgress::Row* ConsoleProgress::find(const std::string& address) {
  for (auto& row : rows_) {
    if (row.address == address) return &row;
  }
  return nullptr;
}

void ConsoleProgress::erase_bars() {
  if (!tty_ || drawn_ == 0) return;
  // ANSI codes: move the cursor up `drawn_` lines to the start of the line, then clear to the end
  // of the screen, which removes the bars drawn last.
  err_ << "\x1b[" << drawn_ << "F\x1b[J";
  drawn_ = 0;
}

void ConsoleProgress::draw_bars() {
  if (!tty_ || question_open_) return;
  constexpr int kWidth = 30;
  for (const auto& row : rows_) {
    // For example, a fraction of 0.5 gives lround(15) = 15 '#' and 15 '-', shown as " 50%". The
    // status is cut to 60 characters.
    const int filled = static_cast<int>(std::lround(row.fraction * kWidth));
    std::string status = row.status.substr(0, 60);
    err_ << fmt::format("{:<18} [{}{}] {:3.0f}%  {}\n", row.label, std::string(filled, '#'),
                        std::string(kWidth - filled, '-'), row.fraction * 100.0, status);
  }
  drawn_ = static_cast<int>(rows_.size());
  err_.flush();
}

void ConsoleProgress::redraw() {
  // While a question is open the bars stay away: erasing them now would
  // take the question with them.
  if (!tty_ || question_open_) return;
  erase_bars();
  draw_bars();
}

void ConsoleProgress::print_line(bool to_stdout, const std::string& line) {
  if (question_open_) {
    held_lines_.emplace_back(to_stdout, line);
    return;
  }
  erase_bars();
  if (to_stdout) {
    // `std::endl` flushes, so a result line reaches a pipe at once.
    out_ << line << std::endl;
  } else {
    err_ << line << "\n";
  }
  draw_bars();
}

}  // namespace device_gui::cli

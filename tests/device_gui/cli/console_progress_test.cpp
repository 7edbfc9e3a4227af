// The command line's progress display and a question on the terminal: while
// one worker waits for its answer, another worker's progress must not wipe
// the question. The terminal is a string stream; the answer comes through an
// input that blocks until the test hands it over.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "device_gui/cli/console_progress.hpp"

namespace {

namespace cli = device_gui::cli;
namespace qfa = quarnel_firmware_api;

// Standard input as a user at the keyboard: a read waits for `type`.
class Keyboard : public std::streambuf {
 public:
  void wait_until_read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return reading_; });
  }
  void type(std::string text) {
    std::lock_guard lock(mutex_);
    typed_ = std::move(text);
    changed_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mutex_);
    if (!buffer_.empty()) return traits_type::eof();  // one line typed, then the end
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return typed_.has_value(); });
    buffer_ = *typed_;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
    return buffer_.empty() ? traits_type::eof() : traits_type::to_int_type(buffer_[0]);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  std::optional<std::string> typed_;
  std::string buffer_;
};

TEST(ConsoleProgress, AnOpenQuestionPausesTheBarsAndTheyComeBackBelowTheAnswer) {
  std::ostringstream out, err;
  cli::ConsoleProgress progress({{"AA:01", "NIMBA A"}, {"BB:02", "NIMBA B"}}, false, out, err, /*tty=*/true);
  Keyboard keyboard;
  std::istream in(&keyboard);
  std::optional<std::string> answer;
  std::thread asking([&] { answer = progress.ask("AA:01: Warning: Really continue? [y/N] ", in); });
  keyboard.wait_until_read();
  const auto at_question = err.str();
  // The bars were taken away before the question: nothing below it to redraw.
  EXPECT_EQ(at_question.substr(at_question.size() - 39), "AA:01: Warning: Really continue? [y/N] ");
  EXPECT_NE(at_question.rfind("\x1b[2F\x1b[J"), std::string::npos);

  // The other worker goes on meanwhile.
  progress.update("BB:02", 0.5);
  progress.update("BB:02", qfa::DeviceMessage{{"NIMBA B", "BB:02", {}}, "Uploading new firmware"});
  progress.finish("BB:02", "done");
  EXPECT_EQ(err.str(), at_question) << "the question was overwritten";

  keyboard.type("y\n");
  asking.join();
  EXPECT_EQ(answer, "y");
  // Below the answer: the line held back, then the bars with what happened
  // meanwhile, nothing erased above.
  const auto after = err.str().substr(at_question.size());
  EXPECT_EQ(after.find("\x1b["), std::string::npos);
  EXPECT_EQ(after.rfind("NIMBA B: Uploading new firmware\n", 0), 0u);
  EXPECT_NE(after.find("NIMBA B            [###############---------------]  50%  done\n"), std::string::npos);
  EXPECT_NE(after.find("NIMBA A            [------------------------------]   0%  waiting\n"), std::string::npos);

  // The display goes on as before once the question is answered.
  progress.update("AA:01", 1.0);
  EXPECT_NE(err.str().substr(at_question.size() + after.size()).find("\x1b[2F\x1b[J"), std::string::npos);
}

TEST(ConsoleProgress, EndOfInputGivesNoAnswerAndTheDisplayGoesOn) {
  std::ostringstream out, err;
  cli::ConsoleProgress progress({{"AA:01", "NIMBA A"}}, true, out, err, /*tty=*/false);
  std::istringstream in("");
  EXPECT_EQ(progress.ask("AA:01: Warning: Go? [y/N] ", in), std::nullopt);
  progress.update("AA:01", qfa::DeviceMessage{{"NIMBA A", "AA:01", {}}, "Device successfully set to 'READY'"});
  EXPECT_EQ(err.str(), "AA:01: Warning: Go? [y/N] \n");
  EXPECT_EQ(out.str(), "NIMBA A: Device successfully set to 'READY'\n");
}

}  // namespace

#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "firmware_api/core/log.hpp"

namespace velmora::test {

// Keeps the formatted lines in memory; the text is read under the sink's own
// lock, so a test may read while other threads log.
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

LogCapture::LogCapture() : sink_(std::make_shared<MemorySink>()) { quarnel_firmware_api::log::add_sink(sink_); }

LogCapture::~LogCapture() { quarnel_firmware_api::log::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(sink_->text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    // Continuation lines (traces) do not start with a date and a level.
    auto open = line.find(" [");
    auto close = line.find("] ");
    if (line.size() < 20 || open != 19 || close == std::string::npos) continue;
    auto line_level = std::string_view(line).substr(open + 2, close - open - 2);
    if (!level.empty() && line_level != level) continue;
    out.push_back(line.substr(close + 2));
  }
  return out;
}

std::size_t LogCapture::count(std::string_view text) const {
  auto all = messages();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), std::string(text)));
}

}  // namespace velmora::test

#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>

#include "firmware_api/log.hpp"

namespace velmora::test {

LogCapture::LogCapture() : stream_(std::make_shared<std::ostringstream>()) {
  sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_, true);
  quarnel_firmware_api::log::add_sink(sink_);
}

LogCapture::~LogCapture() { quarnel_firmware_api::log::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  sink_->flush();
  std::vector<std::string> out;
  std::istringstream in(stream_->str());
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

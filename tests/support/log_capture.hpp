// Captures the lines written to the shared log sinks while it lives, for
// tests that check exact log texts. Lines use the common layout; `messages()`
// strips the time stamp and level. Reading is safe while other threads log.
#pragma once

#include <spdlog/common.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

class MemorySink;

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured line, as written ("2026-01-01 10:00:00 [ERROR] text").
  std::vector<std::string> lines() const;
  // The message part of every record's first line, in order, at the level
  // given ("ERROR", "INFO", ...) or at every level when empty.
  std::vector<std::string> messages(std::string_view level = {}) const;
  // Number of records whose message equals `text`.
  std::size_t count(std::string_view text) const;

 private:
  std::shared_ptr<MemorySink> sink_;
};

}  // namespace velmora::test

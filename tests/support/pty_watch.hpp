// Watches a pseudo-terminal's master side from its slave side, for tests that
// check a program closed its ptys.
//
// Opening the path again after the owner closed it proves nothing: pty numbers
// are reused at once, and a test running in parallel may already hold a new
// pty under the same path. So the watch opens the slave while the pty is
// still alive and later asks that descriptor whether it was hung up.
//
// Threads: one test thread. Ownership: the watch owns the descriptor it
// opened and closes it when destroyed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace velmora::test {

class PtyWatch {
 public:
  explicit PtyWatch(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
  ~PtyWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  PtyWatch(PtyWatch&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PtyWatch(const PtyWatch&) = delete;
  PtyWatch& operator=(const PtyWatch&) = delete;
  PtyWatch& operator=(PtyWatch&&) = delete;

  bool opened() const { return fd_ >= 0; }

  // True once the master side is gone (hang-up, end of file or EIO), waiting
  // at most `limit`; bytes still buffered on the line are skipped.
  bool hung_up(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
      char buffer[256];
      const auto got = ::read(fd_, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno == EIO)) return true;
    }
  }

 private:
  int fd_;
};

}  // namespace velmora::test

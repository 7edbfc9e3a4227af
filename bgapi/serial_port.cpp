/*
 * Opens a serial device with POSIX calls, locks it against other openers, sets it to raw 8N1 with
 * optional RTS/CTS flow control, and hands the descriptor to an asio::serial_port. The other
 * functions work on that port's native descriptor. Reading waits with poll, then does a
 * non-blocking read. Writing loops over partial writes and waits for POLLOUT when the driver is
 * full. Every error comes out as std::system_error carrying errno and a short text.
 */
#include "bgapi/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace bgapi {
namespace {

// Every failure in this file ends up here, so callers see one exception type with the errno value
// kept.
[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Only the listed rates map to termios constants; any other value, say 250000, yields B115200
// without an error.
speed_t to_speed(unsigned baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    default: return B115200;
  }
}

}  // namespace

void open_exclusive(asio::serial_port& port, const std::string& path, const SerialOptions& options) {
  // O_NONBLOCK lets read and write return EAGAIN instead of blocking, which read_some_for and
  // write_all rely on; O_NOCTTY keeps the port from becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(errno, "could not open port " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // flock reports a held lock as EWOULDBLOCK, which is turned into EBUSY so the text reads as a
    // busy device; the descriptor is closed first so a failed open holds nothing.
    fail(err == EWOULDBLOCK ? EBUSY : err, "could not open port " + path + ": port is in use");
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    int err = errno;
    ::close(fd);
    fail(err, "could not configure port " + path);
  }
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSTOPB | PARENB);
  if (options.rtscts) {
    tio.c_cflag |= CRTSCTS;
  } else {
    tio.c_cflag &= ~CRTSCTS;
  }
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN and VTIME at zero, read returns at once with whatever is buffered; all waiting is
  // done by poll in read_some_for.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, to_speed(options.baud));
  ::cfsetospeed(&tio, to_speed(options.baud));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    int err = errno;
    ::close(fd);
    fail(err, "could not configure port " + path);
  }
  // TIOCEXCL keeps even other openers out while we hold the port; ignore
  // drivers that do not support it (the flock above still holds).
  (void)::ioctl(fd, TIOCEXCL);
  if (options.flush) ::tcflush(fd, TCIOFLUSH);
  std::error_code ec;
  // Once assigned, the asio port owns the descriptor and closes it; if assign fails, the
  // descriptor is closed here.
  port.assign(fd, ec);
  if (ec) {
    ::close(fd);
    throw std::system_error(ec, "could not open port " + path);
  }
}

std::size_t output_queue_bytes(asio::serial_port& port) {
  int pending = 0;
  // A closed port, a failing ioctl and a negative count all read as 0, so callers cannot tell
  // "unknown" from "empty".
  if (!port.is_open() || ::ioctl(port.native_handle(), TIOCOUTQ, &pending) != 0 || pending < 0) return 0;
  return static_cast<std::size_t>(pending);
}

std::size_t read_some_for(asio::serial_port& port, std::span<std::uint8_t> buffer,
                          std::chrono::milliseconds timeout) {
  if (!port.is_open()) fail(EBADF, "port is closed");
  int fd = port.native_handle();
  pollfd pfd{fd, POLLIN, 0};
  int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    // A signal during the wait is treated as a time-out, not an error.
    if (errno == EINTR) return 0;
    fail(errno, "poll failed");
  }
  if (ready == 0) return 0;
  if (pfd.revents & POLLNVAL) fail(EBADF, "port is closed");
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n > 0) return static_cast<std::size_t>(n);
  // A zero-byte read right after poll reported input, or a hang-up or error flag, means the other
  // side is gone, as when a dongle is pulled or a pseudo-terminal's master closes.
  if (n == 0 || (pfd.revents & (POLLHUP | POLLERR))) fail(EIO, "port disconnected");
  if (errno == EAGAIN || errno == EINTR) return 0;
  fail(errno, "read failed");
}

void write_all(asio::serial_port& port, std::span<const std::uint8_t> data) {
  if (!port.is_open()) fail(EBADF, "port is closed");
  int fd = port.native_handle();
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pfd{fd, POLLOUT, 0};
      // When the driver's buffer is full, poll waits up to 100 ms for room, then the write is
      // retried; a poll time-out just loops, so this blocks until the port drains or reports a
      // hang-up.
      if (::poll(&pfd, 1, 100) < 0 && errno != EINTR) fail(errno, "poll failed");
      if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) fail(EIO, "port disconnected");
      continue;
    }
    // A zero-byte write or any other errno ends the write; n == 0 is reported as EIO.
    fail(n < 0 ? errno : EIO, "write failed");
  }
}

}  // namespace bgapi

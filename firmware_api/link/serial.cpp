/*
 * Drives a POSIX serial port as a byte stream, together with the helpers it uses to read and
 * write. Writes go through a pacer that estimates how many bytes still wait on the line and allows
 * only enough to stay under a capacity. Reads poll the port together with a wake-up pipe, so
 * `close` can end a waiting read. The `Use` guard counts threads inside a call: `close` closes the
 * port itself only when no thread is inside, and otherwise the last guard to leave does it. The
 * accumulator gathers read chunks into one buffer that readers consume from the front.
 */
#include "firmware_api/link/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "bgapi/serial_port.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {

// ---------------------------------------------------------------------------
// Accumulator

ByteStreamAccumulator::ByteStreamAccumulator(EventSequence sequence)
    : sequence_(std::move(sequence)), buffer_(INITIAL_CAPACITY) {}

// Pulls chunks until at least `n` bytes are held; returns false if the sequence ends first,
// keeping whatever arrived buffered.
bool ByteStreamAccumulator::wait(std::size_t n) {
  while (count_ < n) {
    auto event = sequence_.next();
    if (!event) return false;
    append(event->data);
  }
  return true;
}

void ByteStreamAccumulator::discard(std::size_t count) {
  // Discarding more than is held just empties the buffer.
  count = std::min(count, count_);
  start_ += count;
  count_ -= count;
}

void ByteStreamAccumulator::append(ByteView chunk) {
  // Consumed bytes are shifted out before each append, so after an append the held bytes start at
  // index 0.
  if (start_ > 0) {
    if (count_ > 0) std::memmove(buffer_.data(), buffer_.data() + start_, count_);
    start_ = 0;
  }
  std::size_t capacity = buffer_.size();
  while (count_ + chunk.size() > capacity) capacity *= 2;
  if (capacity != buffer_.size()) buffer_.resize(capacity);
  if (!chunk.empty()) std::memcpy(buffer_.data() + count_, chunk.data(), chunk.size());
  count_ += chunk.size();
}

// ---------------------------------------------------------------------------
// Pacing

std::size_t WritePacer::take(double now_s, std::size_t driver_pending, std::size_t want) {
  // Example at 11520 bytes/s: 100 bytes pending and 5 ms since the last write give floor(57.6) =
  // 57 drained, so 43 are estimated.
  const double drained_bytes = std::floor((now_s - last_write_s_) * bytes_per_s_);
  std::size_t estimated = 0;
  if (drained_bytes < static_cast<double>(pending_)) {
    estimated = pending_ - static_cast<std::size_t>(std::max(drained_bytes, 0.0));
  }
  // The driver's own queue count caps the estimate, since bytes it no longer holds cannot still be
  // pending.
  estimated = std::min(estimated, driver_pending);
  if (estimated >= capacity_) return 0;
  // With a capacity of 1152 and 43 estimated, at most 1109 bytes are allowed, and the estimate
  // then includes them.
  const std::size_t n = std::min(want, capacity_ - estimated);
  pending_ = estimated + n;
  last_write_s_ = now_s;
  return n;
}

double WritePacer::block_s(std::size_t want) const {
  // The sleep is the shortest of the fixed cap, the time to send the whole request, and the time
  // to drain half the capacity.
  return std::min({SerialStream::MAX_WRITE_BLOCK_S, static_cast<double>(want) / bytes_per_s_,
                   static_cast<double>(capacity_) / 2.0 / bytes_per_s_});
}

// ---------------------------------------------------------------------------
// Serial stream

// Marks a thread as using the port, so that `close` leaves the actual close
// of the port to the last user instead of pulling it away mid-call.
class SerialStream::Use {
 public:
  explicit Use(SerialStream& s) : s_(s) {
    std::lock_guard lock(s_.mutex_);
    ok_ = s_.open_;
    if (ok_) ++s_.users_;
  }
  ~Use() {
    if (!ok_) return;
    std::lock_guard lock(s_.mutex_);
    // The last guard to leave after `close` performs the port close that `close` deferred.
    if (--s_.users_ == 0 && !s_.open_) s_.close_port_locked();
  }
  explicit operator bool() const { return ok_; }

 private:
  SerialStream& s_;
  bool ok_ = false;
};

std::size_t SerialStream::line_bytes(unsigned baud, double seconds) {
  // Ten bits per byte on the line, and never fewer than 128 bytes.
  return std::max<std::size_t>(static_cast<std::size_t>(baud / 10.0 * seconds), 128);
}

SerialStream::SerialStream(std::string port_name, unsigned baud, bool rtscts)
    : port_name_(std::move(port_name)),
      baud_(baud),
      rtscts_(rtscts),
      write_capacity_(line_bytes(baud, ACCUMULATED_WRITE_S)),
      read_chunk_size_(line_bytes(baud, ACCUMULATED_READ_S)),
      pacer_(baud / 10.0, write_capacity_),
      port_(io_) {
  if (::pipe(wake_fds_) != 0) throw IOError("could not create the wake-up pipe of " + port_name_);
  // Non-blocking, so the wake-up write in `close` returns at once even if the pipe were full.
  for (int fd : wake_fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

SerialStream::~SerialStream() {
  close();
  for (int fd : wake_fds_) ::close(fd);
}

void SerialStream::start() {
  // A stream closed once cannot be started again.
  if (close_once_.acquired()) throw IOError("serial stream " + port_name_ + " is closed");
  bgapi::open_exclusive(port_, port_name_, bgapi::SerialOptions{baud_, rtscts_, true});
  std::lock_guard lock(mutex_);
  open_ = true;
}

void SerialStream::close() {
  // `close_once_` lets only the first call through; later calls return at once.
  if (!close_once_.acquire()) return;
  std::lock_guard lock(mutex_);
  if (!open_) return;
  open_ = false;
  const std::uint8_t one = 1;
  // A byte in the pipe makes the `poll` in `read_next` report the wake-up end, which ends the
  // sequence.
  [[maybe_unused]] auto n = ::write(wake_fds_[1], &one, 1);
  // If another thread is inside a call, the port stays open until that thread's `Use` guard
  // leaves.
  if (users_ == 0) close_port_locked();
}

void SerialStream::close_port_locked() {
  std::error_code ec;
  port_.close(ec);  // errors of the close itself do not matter any more
}

std::size_t SerialStream::write(ByteView buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    Use use(*this);
    if (!use) throw IOError("serial port " + port_name_ + " is closed");
    try {
      std::size_t n = pacer_.take(monotonic_s(), bgapi::output_queue_bytes(port_), buffer.size());
      if (n > 0) {
        // The port is non-blocking: a driver buffer that is full (a peer that
        // stopped reading, flow control) gives 0 and the caller comes back,
        // instead of a write that `close` could never end.
        ssize_t written = ::write(port_.native_handle(), buffer.data(), n);
        if (written >= 0) return static_cast<std::size_t>(written);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        throw std::system_error(errno, std::generic_category(), "write failed");
      }
    } catch (const std::system_error& e) {
      throw IOError("serial port " + port_name_ + ": " + e.what());
    }
    // Reached when the pacer allows nothing; after the sleep the loop takes a new guard, so a
    // close during the sleep is noticed.
    std::this_thread::sleep_for(std::chrono::duration<double>(pacer_.block_s(buffer.size())));
  }
}

EventSequence SerialStream::event_source() {
  return EventSequence([this, draining = false, scratch = Bytes()]() mutable { return read_next(draining, scratch); });
}

std::optional<Event> SerialStream::read_next(bool& draining, Bytes& scratch) {
  // Room for the single first byte of a burst plus a full chunk after it.
  scratch.resize(read_chunk_size_ + 1);
  for (;;) {
    Use use(*this);
    if (!use) return std::nullopt;
    try {
      // Right after a burst, reading continues without polling until the port has nothing, so one
      // burst may span several events.
      if (draining) {
        std::size_t n =
            bgapi::read_some_for(port_, std::span(scratch.data(), read_chunk_size_), std::chrono::milliseconds(0));
        if (n > 0) return Event{Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n)), std::nullopt};
        draining = false;
      }
      // Wait for the first byte of the next burst, or for `close`.
      pollfd fds[2] = {{port_.native_handle(), POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
      // The one-second timeout makes the loop re-take the guard at regular intervals.
      int ready = ::poll(fds, 2, 1000);
      if (ready < 0 && errno != EINTR) return std::nullopt;
      if (ready <= 0) continue;
      if (fds[1].revents != 0) return std::nullopt;
      std::size_t first = bgapi::read_some_for(port_, std::span(scratch.data(), 1), std::chrono::milliseconds(0));
      // A readiness report with no byte to read just restarts the wait.
      if (first == 0) continue;
      std::size_t more =
          bgapi::read_some_for(port_, std::span(scratch.data() + 1, read_chunk_size_), std::chrono::milliseconds(0));
      draining = true;
      return Event{Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(1 + more)), std::nullopt};
    } catch (const std::exception& e) {
      // A broken or closed port ends the sequence; the owner learns of it
      // from the end itself.
      log::get("quarnel.device.transmission")->debug("serial port {} ended: {}", port_name_, e.what());
      return std::nullopt;
    }
  }
}

}  // namespace quarnel_firmware_api

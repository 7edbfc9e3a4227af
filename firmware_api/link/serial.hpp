// Byte streams over a local serial port, and the receive-side accumulator the
// transmission parses frames from.
//
// `SerialStream`: a `ByteStream` over a serial port (real port or
// pseudo-terminal), opened exclusively. `write` is paced so that at most about
// 50 ms of line time (at least 128 bytes) waits in the output FIFO; a blocked
// writer sleeps at most 20 ms at a time. The reading sequence blocks only for
// the first byte of a burst (1-second time-out, or until `close`) and then
// drains the driver in chunks of about 50 ms of line time.
//   Threads: `start` from the owner; `write` from one writing thread; the
//   sequence from its one consumer; `close` from any thread, any number of
//   times (never raises, never blocks; the port is closed by the last thread
//   still inside a read or write, at once after it wakes). The stream must
//   outlive its sequence's consumer.
//
// `WritePacer`: the pacing arithmetic of `SerialStream::write`, without I/O,
// so that it can be driven with chosen clock readings.
//
// `ByteStreamAccumulator`: owned by one thread; holds the chunks of one event
// sequence in a growable buffer and lets the parser look at and drop bytes at
// the front without copying.
#pragma once

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "firmware_api/link/communication.hpp"

namespace quarnel_firmware_api {

class ByteStreamAccumulator {
 public:
  static constexpr std::size_t INITIAL_CAPACITY = 1024;

  explicit ByteStreamAccumulator(EventSequence sequence);

  // Pulls chunks until at least `n` bytes are held. Returns false (end of
  // stream) once the sequence has ended, even if some bytes are held.
  [[nodiscard]] bool wait(std::size_t n);
  std::size_t size() const { return count_; }
  // Drops `count` bytes from the front (at most all that are held).
  void discard(std::size_t count);
  std::uint8_t operator[](std::size_t i) const { return buffer_[start_ + i]; }
  // The held bytes [a, b), valid until the next `wait`, `append` or `discard`.
  ByteView view(std::size_t a, std::size_t b) const { return ByteView(buffer_.data() + start_ + a, b - a); }
  std::size_t capacity() const { return buffer_.size(); }
  // Appends one chunk (what `wait` does with each event).
  void append(ByteView chunk);

 private:
  EventSequence sequence_;
  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t count_ = 0;
};

class WritePacer {
 public:
  WritePacer(double bytes_per_s, std::size_t capacity) : bytes_per_s_(bytes_per_s), capacity_(capacity) {}

  // How many of `want` bytes may be handed to the port at `now_s`, given the
  // bytes the driver still holds; 0 while the FIFO counts as full. A non-zero
  // answer is recorded as written at `now_s`.
  std::size_t take(double now_s, std::size_t driver_pending, std::size_t want);
  // How long a writer of `want` bytes sleeps before asking again.
  double block_s(std::size_t want) const;
  std::size_t capacity() const { return capacity_; }

 private:
  double bytes_per_s_;
  std::size_t capacity_;
  std::size_t pending_ = 0;
  double last_write_s_ = 0.0;
};

class SerialStream : public ByteStream {
 public:
  static constexpr double ACCUMULATED_WRITE_S = 0.05;
  static constexpr double ACCUMULATED_READ_S = 0.05;
  static constexpr double MAX_WRITE_BLOCK_S = 0.02;

  // Bytes that `baud` moves in `seconds` (ten line bits per byte), at least 128.
  static std::size_t line_bytes(unsigned baud, double seconds);

  SerialStream(std::string port_name, unsigned baud, bool rtscts = false);
  ~SerialStream() override;
  SerialStream(const SerialStream&) = delete;
  SerialStream& operator=(const SerialStream&) = delete;

  // Opens the port exclusively. Raises std::system_error when it does not
  // exist, access is denied, or it is in use; IOError after `close`.
  void start() override;
  void close() override;
  EventSequence event_source() override;
  // Paced write; returns 0 while the driver's buffer is full. Raises IOError
  // when the port is closed or broken.
  std::size_t write(ByteView buffer) override;

  std::size_t write_capacity() const { return write_capacity_; }
  std::size_t read_chunk_size() const { return read_chunk_size_; }
  const std::string& port_name() const { return port_name_; }

 private:
  class Use;
  std::optional<Event> read_next(bool& draining, Bytes& scratch);
  void close_port_locked();

  std::string port_name_;
  unsigned baud_;
  bool rtscts_;
  std::size_t write_capacity_;
  std::size_t read_chunk_size_;
  WritePacer pacer_;  // writing thread only
  asio::io_context io_;
  asio::serial_port port_;
  OneShotSemaphore close_once_;
  std::mutex mutex_;  // open flag, user count, port close
  bool open_ = false;
  int users_ = 0;
  int wake_fds_[2] = {-1, -1};  // written by `close` to wake a waiting reader
};

}  // namespace quarnel_firmware_api

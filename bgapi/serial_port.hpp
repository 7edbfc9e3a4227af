// Exclusive opening of serial ports (real ports and pseudo-terminals alike)
// and the few POSIX facilities asio does not wrap: output-queue level and a
// read with time-out.
//
// Exclusive means a second open of a port in use fails, also for root: the
// port is locked with flock(LOCK_EX | LOCK_NB) and put into TIOCEXCL mode.
// Both the BLED112 host and the serial byte stream open ports this way.
//
// Thread safety: one port object may be read by one thread and written by
// another at the same time; `close` may come from a third thread (a blocked
// `read_some_for` then returns within its time-out).
//
// Ownership: the caller owns the `asio::serial_port`; closing or destroying
// it releases the port (and its lock) for the next opener.
#pragma once

#include <asio/io_context.hpp>
#include <asio/serial_port.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

namespace bgapi {

struct SerialOptions {
  unsigned baud = 115200;
  bool rtscts = false;
  // Discard whatever the driver holds in its input and output buffers.
  bool flush = true;
};

// Opens `path` on `port` exclusively, raw 8N1 at the given baud rate.
// Throws std::system_error (with the path in the text) when the port does not
// exist, access is denied, or it is already in use.
void open_exclusive(asio::serial_port& port, const std::string& path, const SerialOptions& options = {});

// Bytes still held in the driver's output buffer (TIOCOUTQ); 0 when unknown.
std::size_t output_queue_bytes(asio::serial_port& port);

// Waits at most `timeout` for input, then reads what is there (up to
// `buffer.size()` bytes) without blocking. Returns 0 on time-out. Throws
// std::system_error when the port is closed or broken (end of file on a
// pseudo-terminal whose other side went away counts as broken).
std::size_t read_some_for(asio::serial_port& port, std::span<std::uint8_t> buffer,
                          std::chrono::milliseconds timeout);

// Writes all of `data` (blocking). Throws std::system_error on failure.
void write_all(asio::serial_port& port, std::span<const std::uint8_t> data);

}  // namespace bgapi

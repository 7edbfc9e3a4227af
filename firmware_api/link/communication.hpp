// The two abstract layers of a device conversation.
// `ByteStream`: a full-duplex pipe of bytes to one sensor (serial port, BLE characteristics, in-memory
// pair). Events are (chunk, null), a chunk being a non-empty run of received bytes; boundaries mean nothing.
// `Transmission`: carries whole packets over a byte stream. Events are (packet bytes, meta) with meta one
// of the META_* strings; an error event carries the very bytes given to `push`. Successful delivery
// produces no event; events with empty data are never delivered.
// Threads: one writing thread at a time per byte stream; `push` from any thread; each event source has
// one consumer (see concurrency/event.hpp). Ownership: the caller owns the stream or transmission
// (through a shared pointer: the layer above keeps the one below alive); a pushed packet belongs to
// the transmission from then on.
#pragma once

#include <cstddef>
#include <string_view>

#include "firmware_api/core/bytes.hpp"
#include "firmware_api/concurrency/event.hpp"

namespace quarnel_firmware_api {

class ByteStream : public EventSource {
 public:
  // Takes a prefix of `buffer` (possibly shorter than it) without letting
  // too many bytes pile up in the device's output FIFO, blocking briefly while
  // that FIFO counts as full; returns the number of bytes taken. Callers loop
  // until the whole buffer is taken. A broken link raises IOError.
  // Called from one writing thread at a time.
  virtual std::size_t write(ByteView buffer) = 0;
};

class Transmission : public EventSource {
 public:
  static constexpr std::string_view META_INCOMING = "incoming";
  static constexpr std::string_view META_ERROR = "error:";
  static constexpr std::string_view META_ERROR_NACK = "error:nack";
  static constexpr std::string_view META_ERROR_TO = "error:timeout";
  static constexpr std::string_view META_ERROR_CLOSE = "error:close";

  // Hands one packet over for delivery. Raises ValueError for a packet that
  // is too long; may be called from any thread.
  virtual void push(Bytes packet) = 0;

  static bool is_error_meta(const std::optional<std::string>& meta) {
    return meta && meta->starts_with(META_ERROR);
  }
};

}  // namespace quarnel_firmware_api

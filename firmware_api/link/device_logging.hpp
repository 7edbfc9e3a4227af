// The device-log filter: a transmission wrapper that takes the sensor's log
// packets out of the incoming stream and writes them to the host log.
//
// `PacketLogFilter` owns the inner transmission (shared, so that a channel
// may keep a handle too) and one consumer thread that reads the inner
// sequence: incoming log packets are written as "device:<text form>" on the
// loggers "device:log" and "quarnel.device.log"; everything else (transfer
// packets, error events) goes unchanged, in order, to the filter's own
// sequence. Both loggers are set to error level when this module is loaded,
// so only fatal and error lines of the device reach the host log unless the
// application lowers them.
//
// Threads: `start`, `close`, `push` from any thread; `event_source` is read by
// one consumer. The destructor closes the inner transmission and joins the
// consumer thread.
#pragma once

#include <memory>

#include "firmware_api/link/communication.hpp"
#include "firmware_api/concurrency/event.hpp"

namespace quarnel_firmware_api {

class PacketLogFilter : public Transmission {
 public:
  explicit PacketLogFilter(std::shared_ptr<Transmission> inner);
  ~PacketLogFilter() override;
  PacketLogFilter(const PacketLogFilter&) = delete;
  PacketLogFilter& operator=(const PacketLogFilter&) = delete;

  // Starts the inner transmission, then the consumer thread.
  void start() override;
  // Closes the inner transmission; the filter's sequence ends once the inner
  // one has ended.
  void close() override;
  void push(Bytes packet) override;
  EventSequence event_source() override;

  Transmission& inner() { return *inner_; }

 private:
  void on_event(const Event& event);

  std::shared_ptr<Transmission> inner_;
  std::shared_ptr<EventQueue> incoming_ = std::make_shared<EventQueue>();
  EventConsumerThread consumer_;
};

// Writes one parsed device log line to both device loggers (the filter's
// step for log packets); raises ValueError for a packet that does not parse.
void log_device_packet(ByteView packet);

}  // namespace quarnel_firmware_api

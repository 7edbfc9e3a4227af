// A simulated sensor reached directly over its own pseudo-terminal: the
// framing and the request protocol without BLE, for the serial channel.
//
// The sensor holds the master side of a pty pair; a client opens the slave
// path (`port()`) like a serial port. While a client has the line open the
// sensor runs one `SensorSession` on it; when the client closes the line the
// session ends, and the next client that opens it gets a fresh one (fresh
// transmission state, as a sensor restarts its link). The close is seen as
// the master's hang-up; a client that reopens the line before the session
// thread has looked again meets the running session instead, which the
// client transmission's start (empty packets through the whole duplicate
// history) resynchronises. Destroying the sensor closes the master side, so
// a client still on the line sees it hang up.
//
// Threads: construct and destroy from one thread; a session thread watches
// the line and runs the sessions; `set_faults`/`faults` and the accessors
// from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "firmware_api/link/transmission.hpp"
#include "simulator/sensor_faults.hpp"
#include "simulator/sensor_model.hpp"

namespace velmora::sim {

// A sensor reached directly over its own pseudo-terminal: the framing without BLE.
class SerialSensor {
 public:
  // IOError when no pseudo-terminal can be opened.
  explicit SerialSensor(std::shared_ptr<SensorModel> model,
                        std::optional<quarnel_firmware_api::TransmissionSettings> settings = std::nullopt);
  ~SerialSensor();  // closes the pty (the peer sees EOF/hang-up)
  SerialSensor(const SerialSensor&) = delete;
  SerialSensor& operator=(const SerialSensor&) = delete;

  const std::string& port() const;  // the path a client opens, e.g. /dev/pts/7
  const std::shared_ptr<SensorModel>& model() const;
  void set_faults(SensorFaults faults);  // link-loss fields ignored here (dropped: there is no radio link)
  SensorFaults faults() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::sim

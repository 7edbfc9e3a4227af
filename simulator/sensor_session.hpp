// The sensor's side of one link (`SensorSession`): its whole stack on a byte
// stream, with the transport faults of sensor_faults.hpp between the layers.
//
// Layers, bottom-up: `OverloadStream` on the byte stream, a
// `TransmissionSerial` on that, `FaultyTransmission` on that and the
// `SensorRestServer` on top. The constructor starts everything (a failure
// leaves nothing running and propagates); `stop` and the destructor block
// until every thread of the session has ended. Owner's thread only.
#pragma once

#include <memory>
#include <optional>

#include "firmware_api/link/communication.hpp"
#include "firmware_api/link/transmission.hpp"
#include "simulator/sensor_faults.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/sensor_rest.hpp"

namespace velmora::sim {

class SensorSession {
 public:
  SensorSession(std::shared_ptr<SensorModel> model, std::shared_ptr<quarnel_firmware_api::ByteStream> stream,
                std::optional<quarnel_firmware_api::TransmissionSettings> settings,
                std::shared_ptr<FaultSwitch> faults);
  ~SensorSession();
  SensorSession(const SensorSession&) = delete;
  SensorSession& operator=(const SensorSession&) = delete;

  void stop();

 private:
  // Declared bottom-up, so the upper layers go first.
  std::shared_ptr<OverloadStream> stream_;
  std::shared_ptr<quarnel_firmware_api::TransmissionSerial> transmission_;
  std::shared_ptr<FaultyTransmission> faulty_;
  std::unique_ptr<SensorRestServer> server_;
};

}  // namespace velmora::sim

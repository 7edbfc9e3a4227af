/*
 * Runs one simulated sensor on a byte stream. The stream is wrapped for fault injection and
 * carried by a serial transmission. A faulty transmission wraps that again and reports each
 * request and answer URI to the model's firmware-write counts. A SensorRestServer on it starts at
 * construction, and stopping closes the transmission even if the server never started.
 */
#include "simulator/sensor_session.hpp"

#include "firmware_api/core/log.hpp"

namespace velmora::sim {
namespace qfa = quarnel_firmware_api;

SensorSession::SensorSession(std::shared_ptr<SensorModel> model, std::shared_ptr<qfa::ByteStream> stream,
                             std::optional<qfa::TransmissionSettings> settings, std::shared_ptr<FaultSwitch> faults)
    : stream_(std::make_shared<OverloadStream>(std::move(stream), faults)),
      transmission_(std::make_shared<qfa::TransmissionSerial>(stream_, settings)),
      faulty_(std::make_shared<FaultyTransmission>(
          transmission_, std::move(faults),
          [counted = std::weak_ptr<SensorModel>(model)](const std::string& uri, bool answer) {
            // A weak pointer keeps the transmission's callback from holding the model alive; once
            // the model is gone, notes are dropped.
            if (auto m = counted.lock()) m->note_transfer(uri, answer);
          })),
      server_(std::make_unique<SensorRestServer>(std::move(model), faulty_)) {
  try {
    server_->start();
  } catch (...) {
    // A constructor that throws runs no destructor, so the session stops itself here before
    // rethrowing.
    stop();
    throw;
  }
}

SensorSession::~SensorSession() { stop(); }

void SensorSession::stop() {
  try {
    server_->stop();
  } catch (const std::exception& e) {
    qfa::log::get("velmora.sim")->warn("stopping the sensor's server failed: {}", e.what());
  }
  // The server closes the transmission only if it started; close in any case.
  faulty_->close();
}

}  // namespace velmora::sim

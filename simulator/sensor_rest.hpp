// The simulated sensor behind the device side of the request protocol: its
// resources as one `RestModule` per resource group ("info", "settings",
// "data", "mem", "fw", "hr") on a `JsonRestServer` over any transmission
// (a `TransmissionSerial` on the BLE byte stream or a serial line).
//
// Requests travel as JSON transfer packets, as the sensor speaks them. Log
// lines the sensor queued while it handled a request are sent as log packets
// on the same transmission before the answer.
//
// Threads: the server runs on its own event loop thread; `start` and `stop`
// block and may be called from any thread (stop also from the destructor).
// The sensor model is shared: it may be read and changed from other threads
// (advertising, tests) while the server runs.
#pragma once

#include <memory>
#include <vector>

#include "firmware_api/link/communication.hpp"
#include "firmware_api/rest/rest.hpp"
#include "firmware_api/rest/rest_server.hpp"
#include "simulator/sensor_model.hpp"

namespace velmora::sim {

// The model's modules for a server, each route holding the model. `after_each`
// runs after every handled request (under no lock).
std::vector<std::shared_ptr<quarnel_firmware_api::RestModule>> make_sensor_modules(
    const std::shared_ptr<SensorModel>& model, const std::function<void()>& after_each = {});

class SensorRestServer {
 public:
  SensorRestServer(std::shared_ptr<SensorModel> model, std::shared_ptr<quarnel_firmware_api::Transmission> transmission,
                   std::shared_ptr<const quarnel_firmware_api::PacketSerializer> serializer =
                       std::make_shared<const quarnel_firmware_api::PacketJsonTransferRequestSerializer>());
  ~SensorRestServer();
  SensorRestServer(const SensorRestServer&) = delete;
  SensorRestServer& operator=(const SensorRestServer&) = delete;

  void start();
  void stop();
  // Sends the log lines the sensor queued as log packets.
  void send_log_lines();

  SensorModel& model() { return *model_; }

 private:
  std::shared_ptr<SensorModel> model_;
  std::shared_ptr<quarnel_firmware_api::Transmission> transmission_;
  quarnel_firmware_api::JsonRestServer server_;
  std::vector<quarnel_firmware_api::RestServer::ModuleRegistration> registrations_;
};

}  // namespace velmora::sim

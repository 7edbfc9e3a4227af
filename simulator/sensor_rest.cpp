/*
 * Serves a shared SensorModel over a request-protocol server. Each of the model's resource groups
 * is copied into a new module whose routes keep the model alive. After each handled request, the
 * routes push the sensor's queued log lines onto the transmission, so the log packets leave before
 * the answer. The destructor stops the server and releases the registrations.
 */
#include "simulator/sensor_rest.hpp"

#include "firmware_api/core/log.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;

std::vector<std::shared_ptr<qfa::RestModule>> make_sensor_modules(const std::shared_ptr<SensorModel>& model,
                                                                  const std::function<void()>& after_each) {
  std::vector<std::shared_ptr<qfa::RestModule>> modules;
  for (const auto& group : model->modules()) {
    auto& module = *modules.emplace_back(std::make_shared<qfa::RestModule>());
    // The handler keeps the model alive as long as the server holds the route.
    for (auto& route : group->get_routes()) {
      module.route(route.parts.text(), route.allowed_methods,
                   [model, handler = std::move(route.callable), after_each](qfa::RestCall& call) {
                     auto result = handler(call);
                     if (after_each) after_each();
                     return result;
                   });
    }
  }
  return modules;
}

SensorRestServer::SensorRestServer(std::shared_ptr<SensorModel> model, std::shared_ptr<qfa::Transmission> transmission,
                                   std::shared_ptr<const qfa::PacketSerializer> serializer)
    : model_(std::move(model)), transmission_(transmission), server_(std::move(transmission), std::move(serializer)) {
  for (auto& module : make_sensor_modules(model_, [this] { send_log_lines(); }))
    registrations_.push_back(server_.register_module(std::move(module)));
}

SensorRestServer::~SensorRestServer() {
  try {
    stop();
  } catch (const std::exception& e) {
    qfa::log::get("velmora.sim")->error("sensor server stop failed: {}", e.what());
  }
  registrations_.clear();
}

void SensorRestServer::start() { server_.start(); }

void SensorRestServer::stop() { server_.stop(); }

void SensorRestServer::send_log_lines() {
  // take_log_lines empties the model's queue, so a line whose push fails is lost; the loop still
  // tries every remaining line.
  for (const auto& line : model_->take_log_lines()) {
    try {
      transmission_->push(encode_log_packet(line));
    } catch (const std::exception& e) {
      qfa::log::get("velmora.sim")->warn("sensor log line not sent: {}", e.what());
    }
  }
}

}  // namespace velmora::sim

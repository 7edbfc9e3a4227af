#include "simulator/sensor_rest.hpp"

#include <map>

#include "firmware_api/core/log.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;

namespace {

qfa::RouteResult to_result(Answer answer) {
  if (answer.status == 200) return qfa::RouteResult(std::move(answer.body));
  return qfa::RouteResult(answer.status);
}

}  // namespace

std::vector<std::shared_ptr<qfa::RestModule>> make_sensor_modules(const std::shared_ptr<SensorModel>& model,
                                                                  const std::function<void()>& after_each) {
  std::vector<std::shared_ptr<qfa::RestModule>> modules;
  std::map<std::string, std::shared_ptr<qfa::RestModule>> by_group;
  for (const auto& route : model->routes()) {
    auto& module = by_group[route.group];
    if (!module) {
      module = std::make_shared<qfa::RestModule>();
      modules.push_back(module);
    }
    // The handler keeps the model alive as long as the server holds the route.
    module->route(route.pattern, qfa::MethodSet(std::string_view(route.methods)),
                  [model, handler = route.handler, after_each](qfa::RestCall& call) {
                    RouteParams params;
                    for (const auto& [name, value] : call.params()) {
                      if (const auto* index = std::get_if<std::int64_t>(&value)) {
                        params.index[name] = *index;
                      } else {
                        params.text[name] = std::get<std::string>(value);
                      }
                    }
                    const Json& body = call.json();
                    auto answer =
                        handler(call.method(), call.uri(), params, body.is_null() ? Json::object() : body);
                    if (after_each) after_each();
                    return to_result(std::move(answer));
                  });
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
  for (const auto& line : model_->take_log_lines()) {
    try {
      transmission_->push(encode_log_packet(line));
    } catch (const std::exception& e) {
      qfa::log::get("velmora.sim")->warn("sensor log line not sent: {}", e.what());
    }
  }
}

}  // namespace velmora::sim

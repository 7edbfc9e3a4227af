// A simulated sensor on a framed in-memory link: the sensor model behind a
// REST server on one end of a `TransmissionSerial` pair, the program's JSON
// REST client on the other. Fast enough for table tests of the per-device
// sequences; the full BLE path is covered by the tests that use emulated
// dongles.
//
// `overrides` answer chosen URIs in place of the sensor (looked up before the
// sensor's own routes): a device of another generation, a broken answer, or
// a spy that counts requests and then asks the sensor (`RequestSpy`).
//
// `PostedLines` collects what a sequence posts, for comparing with the lines
// a table row would show.
//
// Header-only: it needs the simulator, which the test support library does
// not link. Threads: construct, use and destroy on the test's thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "firmware_api/channels.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "firmware_api/rest/rest_server.hpp"
#include "simulator/sensor_model.hpp"
#include "simulator/sensor_rest.hpp"
#include "simulator/sim_clock.hpp"
#include "tests/support/rest_fixtures.hpp"

namespace velmora::test {

// The lines a per-device sequence posts, as the device's row shows them:
// messages as they are, failures as message, blank and error text.
struct PostedLines {
  std::vector<std::string> lines;
  std::function<void(quarnel_firmware_api::ProgressUpdate)> notify() {
    return [this](quarnel_firmware_api::ProgressUpdate update) {
      if (const auto* m = std::get_if<quarnel_firmware_api::DeviceMessage>(&update)) lines.push_back(m->message);
      if (const auto* f = std::get_if<quarnel_firmware_api::DeviceFailure>(&update)) {
        lines.push_back(f->message + " " + quarnel_firmware_api::error_text(f->error));
      }
    };
  }
  // The first line starting with `prefix`, or "(none)".
  std::string line(const std::string& prefix) const {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "(none)";
  }
  bool has(const std::string& prefix) const { return line(prefix) != "(none)"; }
};

class SensorLink {
 public:
  using Overrides = std::map<std::string, quarnel_firmware_api::Handler>;

  explicit SensorLink(velmora::sim::SensorConfig config, Overrides overrides = {},
                      std::shared_ptr<const velmora::sim::Clock> clock = std::make_shared<velmora::sim::SystemClock>())
      : model_(std::make_shared<velmora::sim::SensorModel>(std::move(config), std::move(clock))) {
    namespace qfa = quarnel_firmware_api;
    pair_ = make_serial_pair();
    server_ = std::make_unique<qfa::JsonRestServer>(pair_.device,
                                                   std::make_shared<const qfa::PacketJsonTransferRequestSerializer>());
    if (!overrides.empty()) {
      auto module = std::make_shared<qfa::RestModule>();
      for (auto& [pattern, handler] : overrides) module->route(pattern, "CRUD", std::move(handler));
      registrations_.push_back(server_->register_module(module));
    }
    for (auto& module : velmora::sim::make_sensor_modules(model_)) {
      registrations_.push_back(server_->register_module(std::move(module)));
    }
    server_->start();
  }

  ~SensorLink() {
    if (client_) client_->stop();
    server_->stop();
  }
  SensorLink(const SensorLink&) = delete;
  SensorLink& operator=(const SensorLink&) = delete;

  // The link's REST client, not started (once: a transmission starts once).
  std::unique_ptr<quarnel_firmware_api::JsonRestClient> open() {
    quarnel_firmware_api::RestClientSettings settings;
    settings.request_timeout_s = 5.0;
    return quarnel_firmware_api::create_client_from_transmission(pair_.host, settings);
  }

  // A started client, made on first use.
  quarnel_firmware_api::JsonRestClient& client() {
    if (!client_) {
      client_ = open();
      client_->start();
    }
    return *client_;
  }

  // Cuts the link as a lost connection does: both ends' byte streams end.
  // Any thread, also from inside an override while it answers.
  void cut() { pair_.device->close(); }

  velmora::sim::SensorModel& model() { return *model_; }
  const std::shared_ptr<velmora::sim::SensorModel>& model_ptr() { return model_; }

  // The model's own answer as a route result (for spies that pass requests on).
  static quarnel_firmware_api::RouteResult pass_on(velmora::sim::SensorModel& model, quarnel_firmware_api::RestCall& call) {
    using quarnel_firmware_api::RequestMethod;
    velmora::sim::Method method = velmora::sim::Method::GET;
    switch (call.method()) {
      case RequestMethod::GET: method = velmora::sim::Method::GET; break;
      case RequestMethod::PUT: method = velmora::sim::Method::PUT; break;
      case RequestMethod::POST: method = velmora::sim::Method::POST; break;
      case RequestMethod::DELETE: method = velmora::sim::Method::DELETE; break;
    }
    const auto& body = call.json();
    auto answer = model.handle(method, call.uri(), body.is_null() ? velmora::sim::Json::object() : body);
    if (answer.status == 200) return quarnel_firmware_api::RouteResult(std::move(answer.body));
    return quarnel_firmware_api::RouteResult(answer.status);
  }

 private:
  std::shared_ptr<velmora::sim::SensorModel> model_;
  SerialPair pair_;
  std::unique_ptr<quarnel_firmware_api::JsonRestServer> server_;
  std::vector<quarnel_firmware_api::RestServer::ModuleRegistration> registrations_;
  std::unique_ptr<quarnel_firmware_api::JsonRestClient> client_;
};

// An override that counts the requests of one URI and answers them with
// `fixed` when set, else passes them on to the sensor in `model` (set once
// the link is made). Copies share the count, the model and the answer.
struct RequestSpy {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::shared_ptr<velmora::sim::SensorModel>> model =
      std::make_shared<std::shared_ptr<velmora::sim::SensorModel>>();
  std::shared_ptr<std::optional<quarnel_firmware_api::Json>> fixed =
      std::make_shared<std::optional<quarnel_firmware_api::Json>>();

  quarnel_firmware_api::Handler handler() const {
    return [spy = *this](quarnel_firmware_api::RestCall& call) -> quarnel_firmware_api::RouteResult {
      ++*spy.count;
      if (*spy.fixed) return **spy.fixed;
      return SensorLink::pass_on(**spy.model, call);
    };
  }
};

}  // namespace velmora::test

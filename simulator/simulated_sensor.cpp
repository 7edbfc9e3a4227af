/*
 * Puts a SensorModel on the emulated BLE air. The constructor builds a peripheral from the model's
 * address, name and interval, caches its advertising payloads, and stacks an EmulatedBleServer and
 * byte-stream service on it. The connection and subscription hooks do nothing but push Change
 * values onto a shared queue. One session thread pops those changes: it creates or stops a single
 * SensorSession, marks the byte stream occupied, and refreshes the cached payloads after every
 * wake. The destructor clears the subscription hook and closes the server before queuing stop and
 * joining, and it exits the byte stream last.
 */
#include "simulator/simulated_sensor.hpp"

#include <algorithm>
#include <thread>

#include "firmware_api/ble/byte_stream.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/concurrency/queues.hpp"
#include "simulator/emulated_ble_server.hpp"
#include "simulator/sensor_session.hpp"

namespace velmora::sim {
namespace qfa = quarnel_firmware_api;

namespace {

// How often the advertising payloads are taken from the model anew, so the
// live temperature and state changes made elsewhere show on the air.
constexpr auto ADVERTISING_REFRESH = std::chrono::milliseconds(50);

// The sensor on the air. Dongle threads read the payloads many times a
// second; they get the cached copies, never the model's lock.
class SensorPeripheral : public SimPeripheral {
 public:
  // Holds copies of the payloads; the mutex guards only the copy in and out, so a reader never
  // waits for the model.
  explicit SensorPeripheral(Config config) : SimPeripheral(std::move(config)) {}

  Bytes advertising_data() const override {
    std::lock_guard lock(mutex_);
    return advertising_;
  }
  Bytes scan_response_data() const override {
    std::lock_guard lock(mutex_);
    return scan_response_;
  }
  void set_payloads(Bytes advertising, Bytes scan_response) {
    std::lock_guard lock(mutex_);
    advertising_ = std::move(advertising);
    scan_response_ = std::move(scan_response);
  }

 private:
  mutable std::mutex mutex_;
  Bytes advertising_;
  Bytes scan_response_;
};

// Identity and advertising interval are read from the model once, at construction; afterwards only
// the payloads are refreshed.
SimPeripheral::Config peripheral_config(SensorModel& model) {
  SimPeripheral::Config c;
  // The model gives the address most significant byte first; BGAPI the other way round.
  std::reverse_copy(model.address().begin(), model.address().end(), c.address.begin());
  c.address_type = 1;  // random static
  c.name = model.name();
  c.adv_interval = Seconds(model.adv_interval_s());
  return c;
}

// Events handed from dongle-thread hooks and the destructor to the session thread, in the order
// they were pushed.
enum class Change { subscribed, unsubscribed, connected, disconnected, stop };

}  // namespace

// Owns the chain from model to byte-stream service; the session thread and the destructor both
// reach into these members.
struct SimulatedSensor::Impl {
  std::shared_ptr<SensorModel> model;
  std::optional<qfa::TransmissionSettings> settings;
  std::shared_ptr<SensorPeripheral> peripheral;
  std::shared_ptr<SimPeripheral> device;
  std::shared_ptr<EmulatedBleServer> server;
  std::shared_ptr<qfa::BleByteStreamPeripheral> byte_stream;
  std::shared_ptr<qfa::BleByteStreamService> service;
  std::shared_ptr<FaultSwitch> faults = std::make_shared<FaultSwitch>();
  // Shared with hooks that a dongle thread may still call after the sensor is gone.
  std::shared_ptr<qfa::BlockingQueue<Change>> changes = std::make_shared<qfa::BlockingQueue<Change>>();
  std::thread sessions;

  // A model exception is logged and the previous payloads stay cached; letting it escape
  // run_sessions would end the program through std::terminate.
  void refresh_advertising() {
    try {
      peripheral->set_payloads(model->advertising_data(), model->scan_response_data());
    } catch (const std::exception& e) {
      qfa::log::get("velmora.sim")->error("sensor advertising not refreshed: {}", e.what());
    }
  }

  // At most one session exists at a time; it is replaced only after an unsubscribed change or stop
  // has reset it.
  void run_sessions() {
    std::unique_ptr<SensorSession> session;
    auto end_session = [&] {
      if (!session) return;
      session->stop();
      session.reset();
    };
    for (;;) {
      // Waits up to ADVERTISING_REFRESH; an empty result is a timeout and still falls through to
      // the refresh below.
      auto change = changes->pop_for(ADVERTISING_REFRESH);
      if (change) {
        switch (*change) {
          case Change::stop:
            end_session();
            return;
          case Change::connected:
          case Change::disconnected:
            // Connection changes only flip the model's occupied flag; a disconnect without an
            // unsubscribe leaves a running session in place.
            model->set_bytestream_occupied(*change == Change::connected);
            break;
          case Change::unsubscribed:
            end_session();
            break;
          case Change::subscribed:
            if (session) break;  // already serving this central
            // A failed start is logged and leaves session null, so a later subscribed change tries
            // again.
            try {
              session = std::make_unique<SensorSession>(model, service, settings, faults);
            } catch (const std::exception& e) {
              qfa::log::get("velmora.sim")->error("sensor session could not start: {}", e.what());
            }
            break;
        }
      }
      // Runs after every change and after every timeout, so a handled change shows in the payloads
      // at once.
      refresh_advertising();
    }
  }
};

SimulatedSensor::SimulatedSensor(World& world, SensorConfig config, std::shared_ptr<const Clock> clock,
                                 std::optional<qfa::TransmissionSettings> settings)
    : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  // Validated before anything is built, so bad settings throw with no server or thread started.
  if (settings) settings->validate();
  d.settings = settings;
  d.model = std::make_shared<SensorModel>(std::move(config), std::move(clock));
  d.peripheral = std::make_shared<SensorPeripheral>(peripheral_config(*d.model));
  d.device = d.peripheral;
  // Filled before the server starts, so the first advertisement already carries the model's
  // payloads.
  d.refresh_advertising();
  // Called on a dongle thread; capturing the queue rather than this lets a late call still land
  // safely.
  d.device->on_connection = [changes = d.changes](bool connected) {
    changes->push(connected ? Change::connected : Change::disconnected);
  };
  d.server = std::make_shared<EmulatedBleServer>(world, d.device);
  d.byte_stream = std::make_shared<qfa::BleByteStreamPeripheral>(d.server);
  d.service = d.byte_stream->enter();
  d.service->set_on_subscription([changes = d.changes](bool subscribed) {
    changes->push(subscribed ? Change::subscribed : Change::unsubscribed);
  });
  // The server starts before the session thread exists.
  d.server->start();
  // Changes queued before this point wait in the queue.
  d.sessions = std::thread([&d] { d.run_sessions(); });
}

// Clears the subscription hook before queuing stop, so no session is created behind it, and exits
// the byte stream only after the join, because a running session uses its service.
SimulatedSensor::~SimulatedSensor() {
  auto& d = *impl_;
  d.server->close();
  d.service->set_on_subscription({});
  d.changes->push(Change::stop);
  d.sessions.join();
  d.byte_stream->exit();
}

const std::shared_ptr<SensorModel>& SimulatedSensor::model() const { return impl_->model; }
const std::shared_ptr<SimPeripheral>& SimulatedSensor::device() const { return impl_->device; }

// Link loss settings and the seed go into the radio's fault set, keeping its other fields such as
// corruption; the full set goes to the switch that the sessions share.
void SimulatedSensor::set_faults(SensorFaults faults) {
  auto link = impl_->device->faults();
  link.loss_after = faults.link_loss_after;
  link.loss_after_bytes = faults.link_loss_after_bytes;
  link.seed = faults.seed;
  impl_->device->set_faults(link);
  impl_->faults->set(std::move(faults));
}

SensorFaults SimulatedSensor::faults() const { return impl_->faults->get(); }

}  // namespace velmora::sim

/*
 * Implements the peripheral side of the BLE byte stream. Bytes the central writes to the in
 * characteristic become events on a shared queue, which is read through event_source(). write()
 * sends at most 20 bytes per call as a notification of the out characteristic. A shared started
 * flag lets the in characteristic queue values only between start() and close().
 * BleByteStreamPeripheral registers the service with a server once, in enter(), and exit()
 * destroys that registration.
 */
#include "firmware_api/ble_service/byte_stream.hpp"

#include <algorithm>
#include <thread>

#include "firmware_api/log.hpp"

namespace quarnel_firmware_api {

// The out characteristic: the default subscription bookkeeping plus a hook.
class BleByteStreamService::OutCharacteristic : public BlePeripheral::Characteristic {
 public:
  OutCharacteristic() : Characteristic(std::string(OUT_CHAR_UUID), "out", {BlePeripheral::CharProp::NOTIFY}) {}

  // The base bookkeeping runs first. The hook is then copied under the lock and called outside it,
  // so a hook that calls set_hook does not block on the same non-recursive mutex.
  void on_notify(bool start, BlePeripheral::NotifyCallback notify_callback) override {
    Characteristic::on_notify(start, std::move(notify_callback));
    std::function<void(bool)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(start);
  }

  void set_hook(std::function<void(bool)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::function<void(bool)> hook_;
};

BleByteStreamService::BleByteStreamService()
    : BlePeripheral::Service(std::string(SERVICE_UUID)), out_(std::make_shared<OutCharacteristic>()) {
  // queue_ and started_ are declared before out_ and in_, so they already exist here. The reaction
  // holds its own shared pointers to both and keeps working if the server outlives the service.
  in_ = std::make_shared<BlePeripheral::Characteristic>(
      std::string(IN_CHAR_UUID), "in",
      std::set<BlePeripheral::CharProp>{BlePeripheral::CharProp::WRITE,
                                        BlePeripheral::CharProp::WRITE_WITHOUT_RESPONSE},
      [queue = queue_, started = started_](BlePeripheral::Characteristic&, ByteView value) {
        // Empty values are dropped as well as values written outside start..close.
        if (!*started || value.empty()) return;
        queue->push(Event{Bytes(value.begin(), value.end()), std::nullopt});
      });
  add_characteristic(out_);
  add_characteristic(in_);
}

void BleByteStreamService::start() { *started_ = true; }

void BleByteStreamService::close() {
  *started_ = false;
  queue_->push(std::nullopt);
}

EventSequence BleByteStreamService::event_source() { return EventSequence::from_queue(queue_); }

void BleByteStreamService::set_on_subscription(std::function<void(bool)> hook) { out_->set_hook(std::move(hook)); }

std::size_t BleByteStreamService::write(ByteView buffer) {
  // A 50-byte buffer sends bytes 0..19 and returns 20, and the caller calls again with the
  // remaining 30.
  const auto chunk = buffer.first(std::min(buffer.size(), CHUNK_SIZE));
  if (chunk.empty()) return 0;
  const auto result = out_->send_notification(chunk);
  switch (result) {
    case BlePeripheral::NotifyResult::OK: {
      std::lock_guard lock(log_mutex_);
      // A successful send clears the timestamp, so the next stretch without subscribers logs at
      // once.
      last_no_subscriber_log_s_.reset();
      return chunk.size();
    }
    case BlePeripheral::NotifyResult::NOT_SUBSCRIBED: {
      const double now = monotonic_s();
      std::lock_guard lock(log_mutex_);
      // The notice is logged at most once every 15 s. The chunk still counts as taken, so the
      // transmitter moves on instead of retrying.
      if (!last_no_subscriber_log_s_ || now - *last_no_subscriber_log_s_ > NO_SUBSCRIBER_LOG_INTERVAL_S) {
        log::get("quarnel.ble")->info("Discarding BleByteStream data since no subscribers are listening ...");
        last_no_subscriber_log_s_ = now;
      }
      return chunk.size();
    }
    case BlePeripheral::NotifyResult::NO_BUFFER:
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return 0;
  }
  log::get("quarnel.ble")->warn("Unhandled result \"{}\"", to_string(result));
  return 0;
}

BleByteStreamPeripheral::BleByteStreamPeripheral(std::shared_ptr<BleServer> server)
    : server_(std::move(server)), service_(std::make_shared<BleByteStreamService>()) {}

std::shared_ptr<BleByteStreamService> BleByteStreamPeripheral::enter() {
  {
    std::lock_guard lock(mutex_);
    // entered_ is set before registering, so a registration that throws still uses up the single
    // entry.
    if (entered_) throw RuntimeError("peripheral can be entered only once");
    entered_ = true;
  }
  auto registration = server_->register_peripheral(shared_from_this());
  std::lock_guard lock(mutex_);
  registration_ = std::move(registration);
  return service_;
}

void BleByteStreamPeripheral::exit() {
  std::shared_ptr<BlePeripheralRegistration> registration;
  {
    std::lock_guard lock(mutex_);
    // The registration is taken out under the lock and destroyed outside it. A second exit finds
    // nothing and does nothing.
    registration = std::move(registration_);
    registration_.reset();
  }
  if (registration) registration->destroy();
}

}  // namespace quarnel_firmware_api
